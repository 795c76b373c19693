#include "fits/CLocale.h"

locale_t CLocale::get() {
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return cLocale;
}

CLocale::Scope::Scope() : previous_(static_cast<locale_t>(0)) {
    const locale_t c = get();
    if (c != static_cast<locale_t>(0)) previous_ = uselocale(c);
}

CLocale::Scope::~Scope() {
    if (previous_ != static_cast<locale_t>(0)) uselocale(previous_);
}

/*
 * The C locale is created once. Scope switches only the calling thread and does nothing if
 * creation failed.
 */
#include "fits/CLocale.h"

locale_t CLocale::get() {
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
    return cLocale;
}

CLocale::Scope::Scope() : previous_(nullptr) {
    const locale_t c = get();
    if (c != nullptr) previous_ = uselocale(c);
}

CLocale::Scope::~Scope() {
    if (previous_ != nullptr) uselocale(previous_);
}

// The "C" locale for number text in FITS cards, whatever locale the program runs in
// (a desktop program usually takes the user's, where the decimal point may be a comma).
#pragma once

#include <locale.h>

class CLocale {
  public:
    // The process-wide "C" locale object, created once; (locale_t)0 if that failed.
    static locale_t get();

    // Switches the calling thread to the "C" locale for the scope's lifetime.
    class Scope {
      public:
        Scope();
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

      private:
        locale_t previous_;
    };
};

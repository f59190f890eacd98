#pragma once
// Helpers of the chat pane's tests: UTF-8 literals, a language held for one scope.

#include <QString>

#include "i18n/tr.h"
#include "util/u8.h"

namespace vq::chat::test {

using app::u8;

class Lang {
  public:
    explicit Lang(AppLang lang) : before_(currentLang()) { setCurrentLang(lang); }
    ~Lang() { setCurrentLang(before_); }
    Lang(const Lang&) = delete;
    Lang& operator=(const Lang&) = delete;

  private:
    AppLang before_;
};

}  // namespace vq::chat::test

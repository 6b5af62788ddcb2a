#pragma once

#include <gtest/gtest.h>
#include <unicode/locid.h>

namespace Kovra::Testing {

// Sets ICU's default ("the user's") locale for one test and restores it afterwards: sorting
// and lower-casing follow it.
class UserLocale {
public:
    explicit UserLocale(const char* name) : saved_(icu::Locale::getDefault()) { set(icu::Locale(name)); }
    ~UserLocale() { set(saved_); }
    UserLocale(const UserLocale&) = delete;
    UserLocale& operator=(const UserLocale&) = delete;

private:
    static void set(const icu::Locale& locale) {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(locale, status);
        EXPECT_TRUE(U_SUCCESS(status));
    }
    icu::Locale saved_;
};

}  // namespace Kovra::Testing

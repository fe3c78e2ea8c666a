/*
 * Converts a fixed-layout timestamp to Unix milliseconds: digits reads the fields at set offsets,
 * days_from_civil turns the date into a day count, and the time of day and the fraction are added
 * on.
 */
#include "claude/created_at.h"

namespace quib {
namespace {

constexpr size_t kDateTimeLength = 19;

std::optional<int64_t> digits(std::string_view text, size_t at, size_t count) {
    int64_t value = 0;
    // There is no bounds check here; parse_created_at asks only for positions below 19, after
    // checking the length.
    for (size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t year, int64_t month, int64_t day) {
    // Example: 1970-01-01 shifts to year 1969 (January counts with the prior year), giving era 4,
    // year of era 369, day of year 306, day of era 135080, and 4*146097 + 135080 - 719468 = 0.
    year -= month <= 2 ? 1 : 0;
    int64_t era = (year >= 0 ? year : year - 399) / 400;
    int64_t year_of_era = year - era * 400;
    int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

}  // namespace

std::optional<int64_t> parse_created_at(std::string_view text) {
    if (text.size() < kDateTimeLength) return std::nullopt;
    std::optional<int64_t> year;
    if (text[0] == '-' || text[0] == '+') {
        year = digits(text, 1, 3);
        if (year && text[0] == '-') year = -*year;
    } else {
        year = digits(text, 0, 4);
    }
    auto month = digits(text, 5, 2);
    auto day = digits(text, 8, 2);
    auto hour = digits(text, 11, 2);
    auto minute = digits(text, 14, 2);
    auto second = digits(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    int64_t millis = 0;
    if (text.size() > kDateTimeLength && text[kDateTimeLength] == '.') {
        int64_t scale = 100;
        // ".5" gives 500 and ".123" gives 123; digits past the third, or after a non-digit, are
        // ignored.
        for (size_t i = kDateTimeLength + 1; i < text.size() && i <= kDateTimeLength + 3; ++i) {
            if (text[i] < '0' || text[i] > '9') break;
            millis += (text[i] - '0') * scale;
            scale /= 10;
        }
    }
    int64_t days = days_from_civil(*year, *month, *day);
    return ((days * 24 + *hour) * 60 + *minute) * 60'000 + *second * 1000 + millis;
}

}  // namespace quib

/*
 * Splits a count of seconds since 1970 into date, weekday and time of day by unsigned integer
 * arithmetic alone, without tables or loops.
 */
#include "civil_date.h"

CivilDate civilDateOf(uint32_t seconds)
{
    const uint32_t days = seconds / 86400u;
    const uint32_t inDay = seconds % 86400u;
    // Civil date from the day count, years counted from March so that February is last.
    const uint32_t shifted = days + 719468u;
    const uint32_t era = shifted / 146097u;
    const uint32_t dayOfEra = shifted - era * 146097u;
    // Takes the leap days out before dividing by 365. For second 0, shifted is 719468: era 4,
    // dayOfEra 135080, yearOfEra 134991 / 365 = 369, dayOfYear 306, monthFromMarch 10, which gives
    // 1 January 1970.
    const uint32_t yearOfEra = (dayOfEra - dayOfEra / 1460u + dayOfEra / 36524u - dayOfEra / 146096u) / 365u;
    const uint32_t dayOfYear = dayOfEra - (365u * yearOfEra + yearOfEra / 4u - yearOfEra / 100u);
    const uint32_t monthFromMarch = (5u * dayOfYear + 2u) / 153u;
    const uint32_t month = monthFromMarch < 10u ? monthFromMarch + 3u : monthFromMarch - 9u;
    return CivilDate{yearOfEra + era * 400u + (month <= 2u ? 1u : 0u),
                     month,
                     dayOfYear - (153u * monthFromMarch + 2u) / 5u + 1u,
                     (days + 4u) % 7u,  // 1 January 1970 was a Thursday
                     inDay / 3600u,
                     inDay / 60u % 60u,
                     inDay % 60u};
}

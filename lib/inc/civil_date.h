// Calendar date and time of a count of seconds since 1970, in UTC: for the e-mails' Date and
// the event log's lines.
#pragma once

#include <stdint.h>

struct CivilDate {
    uint32_t year;
    uint32_t month;    // 1-12
    uint32_t day;      // 1-31
    uint32_t weekday;  // 0 Sunday .. 6 Saturday
    uint32_t hour;
    uint32_t minute;
    uint32_t second;
};

CivilDate civilDateOf(uint32_t seconds);

// Country conventions, code pages and the clock.
//
// Date order and separators come from the profile's [country] section, or
// else from the host locale's date and time formats (LC_TIME). The locale is
// read into a locale object of its own each time it is asked for, so the
// process's global locale, which the rest of the platform relies on for
// plain byte handling, never changes.
//
// The code pages' case maps and lead bytes are the names sub-room's
// (names/code_page.cpp); the queries on them are answered here.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <langinfo.h>
#include <locale.h>

#include "sys/services/services.h"

// The code page a query names: 0 is the current one; 437, 850 and 932 are
// known. Returns false for any other.
static bool code_page_of_query(const CountryCode* country, uint16_t* code_page) {
    uint16_t asked = country ? country->code_page : 0;
    if (asked == 0) {
        *code_page = machine_profile().code_page;
        return true;
    }
    if (asked == 437 || asked == 850 || asked == 932) {
        *code_page = asked;
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Reading the host locale's formats.

// The format a composite strftime conversion stands for, or nullptr.
static const char* expansion_of(char conversion) {
    switch (conversion) {
        case 'D':
            return "%m/%d/%y";
        case 'F':
            return "%Y-%m-%d";
        case 'T':
            return "%H:%M:%S";
        case 'R':
            return "%H:%M";
        case 'r':
            return "%I:%M:%S %p";
        default:
            return nullptr;
    }
}

// Field letter of a strftime conversion as this reader sees it: 'D' day,
// 'M' month, 'Y' year, 'h' hour, 'm' minute, 's' second; 0 for any other.
static char field_of(char conversion) {
    switch (conversion) {
        case 'd':
        case 'e':
            return 'D';
        case 'm':
        case 'b':
        case 'B':
        case 'h':
            return 'M';
        case 'y':
        case 'Y':
        case 'G':
        case 'g':
            return 'Y';
        case 'H':
        case 'I':
        case 'k':
        case 'l':
            return 'h';
        case 'M':
            return 'm';
        case 'S':
            return 's';
        default:
            return 0;
    }
}

// One strftime format flattened into its fields and the literal text that
// stands before each field.
struct FormatFields {
    std::string fields;             // field letters in order
    std::string literal_before[8];  // literal text in front of fields[i]
};

// Appends the fields of format to out (composites expanded once).
static void collect_fields(const char* format, FormatFields* out, int depth) {
    std::string literal;
    for (const char* p = format; *p; p++) {
        if (*p != '%') {
            literal += *p;
            continue;
        }
        p++;
        while (*p == '-' || *p == '_' || *p == '0' || *p == '^' || *p == '#') p++;
        while (*p >= '0' && *p <= '9') p++;
        if (*p == 'E' || *p == 'O') p++;
        if (*p == 0) break;
        if (*p == '%') {
            literal += '%';
            continue;
        }
        if (*p == 'n' || *p == 't') {
            literal += ' ';
            continue;
        }
        if (const char* expanded = expansion_of(*p); expanded && depth == 0) {
            if (out->fields.size() < 8) out->literal_before[out->fields.size()] += literal;
            literal.clear();
            collect_fields(expanded, out, depth + 1);
            continue;
        }
        char field = field_of(*p);
        if (field == 0) continue;
        if (out->fields.size() < 8) {
            out->literal_before[out->fields.size()] += literal;
            out->fields += field;
        }
        literal.clear();
    }
}

// The one-byte separator that a literal between two fields stands for: its
// first ASCII punctuation character, else a space when it holds one; def
// when it holds neither (no literal, or letters of another script).
static char separator_of(const std::string& literal, char def) {
    for (char c : literal) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u > 0x20 && u < 0x7F && !(u >= '0' && u <= '9') && !((u | 0x20) >= 'a' && (u | 0x20) <= 'z')) return c;
    }
    for (char c : literal)
        if (c == ' ') return ' ';
    return def;
}

// Order and separator of the date fields of a strftime format; formats
// without two date fields give MDY and '/'.
void parse_date_format(const char* format, int* order, char* separator) {
    FormatFields parsed;
    collect_fields(format ? format : "", &parsed, 0);
    // The date fields alone, in the order they appear, with the literal
    // between the first two of them.
    std::string dates;
    std::string between;
    for (size_t i = 0; i < parsed.fields.size(); i++) {
        char f = parsed.fields[i];
        if (f != 'D' && f != 'M' && f != 'Y') continue;
        if (dates.find(f) != std::string::npos) continue;
        if (dates.size() == 1) between = parsed.literal_before[i];
        dates += f;
    }
    *order = 0;
    if (!dates.empty() && dates[0] == 'D') *order = 1;
    if (!dates.empty() && dates[0] == 'Y') *order = 2;
    *separator = dates.size() >= 2 ? separator_of(between, '/') : '/';
}

// Separator between the hours and minutes of a strftime format; ':' when
// the format has no such pair.
char parse_time_separator(const char* format) {
    FormatFields parsed;
    collect_fields(format ? format : "", &parsed, 0);
    for (size_t i = 0; i + 1 < parsed.fields.size(); i++)
        if (parsed.fields[i] == 'h' && parsed.fields[i + 1] == 'm')
            return separator_of(parsed.literal_before[i + 1], ':');
    return ':';
}

// The host locale as the environment names it (LC_ALL, LC_TIME, LANG, ...),
// falling back to the C locale when it names one that is not installed.
// The caller frees it.
static locale_t open_host_locale() {
    locale_t loc = newlocale(LC_ALL_MASK, "", locale_t(0));
    if (loc == locale_t(0)) loc = newlocale(LC_TIME_MASK | LC_NUMERIC_MASK | LC_MONETARY_MASK, "", locale_t(0));
    if (loc == locale_t(0)) loc = newlocale(LC_ALL_MASK, "C", locale_t(0));
    return loc;
}

// A langinfo item of loc, "" when there is no locale.
static const char* langinfo(locale_t loc, nl_item item) {
    if (loc == locale_t(0)) return "";
    const char* text = nl_langinfo_l(item, loc);
    return text ? text : "";
}

// The first byte of text when it is plain ASCII, else def.
static char ascii_or(const char* text, char def) {
    unsigned char c = static_cast<unsigned char>(text[0]);
    return c >= 0x20 && c < 0x7F ? char(c) : def;
}

// Puts a separator of the profile in *out; "" means unset (a blank is " ").
static void profile_separator(const std::string& value, char* out) {
    if (!value.empty()) *out = value[0];
}

// Fills info with the current country's conventions.
static void build_country_info(CountryInfo* info) {
    const MachineProfile& profile = machine_profile();
    *info = CountryInfo{};
    locale_t loc = open_host_locale();

    int order = 0;
    char date_sep = '/';
    parse_date_format(langinfo(loc, D_FMT), &order, &date_sep);
    const char* time_format = langinfo(loc, T_FMT);
    char time_sep = parse_time_separator(time_format);
    if (profile.date_order >= 0) order = profile.date_order;
    profile_separator(profile.date_separator, &date_sep);
    profile_separator(profile.time_separator, &time_sep);

    int country = atoi(langinfo(loc, _NL_TELEPHONE_INT_PREFIX));
    info->country = uint16_t(country > 0 && country < 1000 ? country : 1);
    info->code_page = profile.code_page;
    info->date_format = uint16_t(order);
    info->date_sep[0] = date_sep;
    info->time_sep[0] = time_sep;

    char decimal = ascii_or(langinfo(loc, RADIXCHAR), '.');
    char thousands = ascii_or(langinfo(loc, THOUSEP), decimal == ',' ? '.' : ',');
    info->decimal_sep[0] = decimal;
    info->thousands_sep[0] = thousands;
    info->data_sep[0] = decimal == ',' ? ';' : ',';

    // The currency string starts with '-' (symbol in front), '+' (behind)
    // or '.' (in place of the decimal separator).
    const char* currency = langinfo(loc, CRNCYSTR);
    if (currency[0] == '+') info->currency_format = 1;
    const char* symbol = currency[0] ? currency + 1 : currency;
    if (symbol[0] == 0) symbol = "$";
    strncpy(info->currency, symbol, sizeof info->currency - 1);
    info->currency_decimals = 2;

    bool twelve_hour = strstr(time_format, "%I") || strstr(time_format, "%l") || strstr(time_format, "%r");
    info->time_format = twelve_hour ? 0 : 1;

    if (loc != locale_t(0)) freelocale(loc);
}

// ---------------------------------------------------------------------------
// The operations.

// The opening of a query on a code page, after its frame: the fault plan,
// then the code page asked for into *code_page. False when that already
// ended the call (an injected fault, or 87 for an unknown code page).
static bool open_code_page_call(CallFrame& call, const CountryCode* country, const std::string& args,
                                uint16_t* code_page) {
    if (uint16_t code = call.fault("")) {
        call.end(code, args);
        return false;
    }
    if (!code_page_of_query(country, code_page)) {
        call.end(ERROR_INVALID_PARAMETER, args);
        return false;
    }
    return true;
}

// Country record of size bytes (at most 38) for the current country; length
// receives the bytes filled.
void sys_get_country_info(uint16_t size, const CountryCode* country, CountryInfo* info, uint16_t* length) {
    CallFrame call("get_country_info");
    std::string args = std::to_string(size);
    if (length) *length = 0;
    uint16_t code_page;
    if (!open_code_page_call(call, country, args, &code_page)) return;
    CountryInfo full;
    build_country_info(&full);
    uint16_t filled = size < sizeof full ? size : uint16_t(sizeof full);
    memcpy(info, &full, filled);
    if (length) *length = filled;
    call.end(NO_ERROR, args + " " + std::to_string(full.date_format) + " " + std::string(1, full.date_sep[0]));
}

// Lead-byte ranges of the current (or the named) code page into ranges:
// (first, last) pairs ended by 0, 0. 111 when the list does not fit in size.
void sys_get_dbcs_ranges(uint16_t size, const CountryCode* country, uint8_t* ranges) {
    CallFrame call("get_dbcs_ranges");
    std::string args = std::to_string(size);
    uint16_t code_page;
    if (!open_code_page_call(call, country, args, &code_page)) return;
    size_t need;
    const uint8_t* list = cp_lead_ranges(code_page, &need);
    if (size < need) {
        call.end(ERROR_BUFFER_OVERFLOW, args);
        return;
    }
    memcpy(ranges, list, need);
    call.end(NO_ERROR, args);
}

// Upper-cases length bytes of text in place by the case map of the current
// (or the named) code page, byte by byte: the caller hands single bytes or
// whole tables, and keeps double-byte characters out itself.
void sys_case_map(uint16_t length, const CountryCode* country, uint8_t* text) {
    CallFrame call("case_map");
    std::string args = std::to_string(length);
    uint16_t code_page;
    if (!open_code_page_call(call, country, args, &code_page)) return;
    for (uint16_t i = 0; i < length; i++) text[i] = cp_upper_in(code_page, text[i]);
    call.end(NO_ERROR, args);
}

// The local date and time. timezone is in minutes west of UTC (positive
// where local time is behind), as the emulated system counts it.
void sys_get_date_time(DateTime* now) {
    CallFrame call("get_date_time");
    if (uint16_t code = call.fault("")) {
        call.end(code, "");
        return;
    }
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm local;
    localtime_r(&ts.tv_sec, &local);
    *now = DateTime{};
    now->hours = uint8_t(local.tm_hour);
    now->minutes = uint8_t(local.tm_min);
    now->seconds = uint8_t(local.tm_sec > 59 ? 59 : local.tm_sec);
    now->hundredths = uint8_t(ts.tv_nsec / 10000000);
    now->day = uint8_t(local.tm_mday);
    now->month = uint8_t(local.tm_mon + 1);
    now->year = uint16_t(local.tm_year + 1900);
    now->timezone = int16_t(-local.tm_gmtoff / 60);
    now->weekday = uint8_t(local.tm_wday);
    call.end(NO_ERROR, "");
}

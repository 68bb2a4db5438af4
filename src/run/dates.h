// Country conventions and the /T and /D conversions.
#ifndef VELDAR_RUN_DATES_H
#define VELDAR_RUN_DATES_H

// Fills date_format, date_separator, time_separator and the two flags.
void load_country_conventions();
// Converts the text after "/T" (and its colon) into after_time, or ends the run with 1044.
void parse_time_switch(char* text);
// Converts the text after "/D" (and its colon) into after_date, or ends the run with 1036.
void parse_date_switch(char* text);

#endif

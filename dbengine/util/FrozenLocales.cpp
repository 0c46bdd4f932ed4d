// The engine's locale data. See FrozenLocales.h.
#include "dbengine/util/FrozenLocales.h"

namespace ostrak {

namespace {

// clang-format off
#define KX_EN_MONTHS                                                                        \
  {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"},     \
  {"January", "February", "March", "April", "May", "June", "July", "August", "September",   \
   "October", "November", "December"}
// Weekdays stand apart from the months only for English; every other set packs all four lists into
// one macro. The two English macros must be used in the order months, then days, because the rows
// are filled by position and end with shortMonths, longMonths, shortDays, longDays. Index 0 is
// Sunday, whatever day the locale counts as the first of its week.
#define KX_EN_DAYS                                              \
  {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"},            \
  {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"}
// One macro stands for four brace lists, which fill the last four fields of a row. Five rows share
// this set: Germany, phone book order, Switzerland, Luxembourg and Liechtenstein, so an edit here
// reaches all five. The short form of March is "Mrz", which is not the start of the long name, so
// short names can't be got by cutting long ones.
#define KX_DE_NAMES                                                                             \
  {"Jan", "Feb", "Mrz", "Apr", "Mai", "Jun", "Jul", "Aug", "Sep", "Okt", "Nov", "Dez"},         \
  {"Januar", "Februar", "M\xE4rz", "April", "Mai", "Juni", "Juli", "August", "September",       \
   "Oktober", "November", "Dezember"},                                                          \
  {"So", "Mo", "Di", "Mi", "Do", "Fr", "Sa"},                                                   \
  {"Sonntag", "Montag", "Dienstag", "Mittwoch", "Donnerstag", "Freitag", "Samstag"}
// The dots belong to the stored short names; "Mei" has none because it is already the whole word.
// Code that matches or prints these names has to take the dot from here and not add one of its
// own.
#define KX_AF_NAMES                                                                             \
  {"Jan.", "Feb.", "Mrt.", "Apr.", "Mei", "Jun.", "Jul.", "Aug.", "Sep.", "Okt.", "Nov.",       \
   "Des."},                                                                                     \
  {"Januarie", "Februarie", "Maart", "April", "Mei", "Junie", "Julie", "Augustus", "September", \
   "Oktober", "November", "Desember"},                                                          \
  {"So.", "Ma.", "Di.", "Wo.", "Do.", "Vr.", "Sa."},                                            \
  {"Sondag", "Maandag", "Dinsdag", "Woensdag", "Donderdag", "Vrydag", "Saterdag"}
// March, May and June have the same text in the short and the long list, so a match on one of them
// does not tell which form was meant. The \xE7 stands at the end of its literal, where the closing
// quote ends the escape.
#define KX_CA_NAMES                                                                           \
  {"gen.", "febr.", "mar\xE7", "abr.", "maig", "juny", "jul.", "ag.", "set.", "oct.", "nov.", \
   "des."},                                                                                   \
  {"gener", "febrer", "mar\xE7", "abril", "maig", "juny", "juliol", "agost", "setembre",      \
   "octubre", "novembre", "desembre"},                                                        \
  {"dg.", "dl.", "dt.", "dc.", "dj.", "dv.", "ds."},                                          \
  {"diumenge", "dilluns", "dimarts", "dimecres", "dijous", "divendres", "dissabte"}
// Names are in lower case, as are those of many other sets here, so a comparison with typed text
// has to allow for case itself. In "s\xF8n" and "l\xF8r" the letter after the escape is not a hex
// digit, so these literals can stay in one piece.
#define KX_DA_NAMES                                                                     \
  {"jan", "feb", "mar", "apr", "maj", "jun", "jul", "aug", "sep", "okt", "nov", "dec"}, \
  {"januar", "februar", "marts", "april", "maj", "juni", "juli", "august", "september", \
   "oktober", "november", "december"},                                                  \
  {"s\xF8n", "man", "tir", "ons", "tor", "fre", "l\xF8r"},                              \
  {"s\xF8ndag", "mandag", "tirsdag", "onsdag", "torsdag", "fredag", "l\xF8rdag"}
// Differs from KX_DE_NAMES in January alone: "J\xE4n" and "J\xE4nner" in place of "Jan" and
// "Januar". The other months and all weekdays are equal. It has to be a full set because a macro
// can't replace one element of another's list; the row for Austria (3079) uses it.
#define KX_DE_AT_NAMES                                                                       \
  {"J\xE4n", "Feb", "Mrz", "Apr", "Mai", "Jun", "Jul", "Aug", "Sep", "Okt", "Nov", "Dez"},   \
  {"J\xE4nner", "Februar", "M\xE4rz", "April", "Mai", "Juni", "Juli", "August", "September", \
   "Oktober", "November", "Dezember"},                                                       \
  {"So", "Mo", "Di", "Mi", "Do", "Fr", "Sa"},                                                \
  {"Sonntag", "Montag", "Dienstag", "Mittwoch", "Donnerstag", "Freitag", "Samstag"}
// Literals such as "s\xE1" "b" are split on purpose. A \x escape takes in every hex digit that
// follows, and b is one, so "s\xE1b" would be read as a single escape 0xE1B, too large for a char.
// Split, the two pieces are joined after the escape has been read. "mi\xE9" "rcoles" would not
// need this, since r is no hex digit. The short name "mar" is both March and Tuesday, so a text
// match must know which list it is searching. Twenty rows share this set.
#define KX_ES_NAMES                                                                        \
  {"ene", "feb", "mar", "abr", "may", "jun", "jul", "ago", "sep", "oct", "nov", "dic"},    \
  {"enero", "febrero", "marzo", "abril", "mayo", "junio", "julio", "agosto", "septiembre", \
   "octubre", "noviembre", "diciembre"},                                                   \
  {"dom", "lun", "mar", "mi\xE9", "jue", "vie", "s\xE1" "b"},                              \
  {"domingo", "lunes", "martes", "mi\xE9rcoles", "jueves", "viernes", "s\xE1" "bado"}
// The long months end in -a because the long date picture of row 1069 attaches its endings to
// them: in "dddd, yyyy'(e)ko' MMMM'ren' d'a'" the quoted parts are literal text. 5 January 2024, a
// Friday, comes out as "ostirala, 2024(e)ko urtarrilaren 5a". Names and picture therefore fit only
// each other.
#define KX_EU_NAMES                                                                         \
  {"urt.", "ots.", "mar.", "api.", "mai.", "eka.", "uzt.", "abu.", "ira.", "urr.", "aza.",  \
   "abe."},                                                                                 \
  {"urtarrila", "otsaila", "martxoa", "apirila", "maiatza", "ekaina", "uztaila", "abuztua", \
   "iraila", "urria", "azaroa", "abendua"},                                                 \
  {"ig.", "al.", "ar.", "az.", "og.", "or.", "lr."},                                        \
  {"igandea", "astelehena", "asteartea", "asteazkena", "osteguna", "ostirala", "larunbata"}
// Each long month is the short one plus "kuu", as in "tammi" and "tammikuu", so the short name is
// always a prefix of the long one and a parser has to try the long form first. The picture of row
// 1035 adds "ta" after the month: 5 January 2024 gives "5. tammikuuta 2024".
#define KX_FI_NAMES                                                                            \
  {"tammi", "helmi", "maalis", "huhti", "touko", "kes\xE4", "hein\xE4", "elo", "syys", "loka", \
   "marras", "joulu"},                                                                         \
  {"tammikuu", "helmikuu", "maaliskuu", "huhtikuu", "toukokuu", "kes\xE4kuu", "hein\xE4kuu",   \
   "elokuu", "syyskuu", "lokakuu", "marraskuu", "joulukuu"},                                   \
  {"su", "ma", "ti", "ke", "to", "pe", "la"},                                                  \
  {"sunnuntai", "maanantai", "tiistai", "keskiviikko", "torstai", "perjantai", "lauantai"}
// "d\xE9" "c." and "d\xE9" "cembre" are split because c is a hex digit and would be drawn into the
// escape; "f\xE9vr." and "ao\xFBt" need no split. The dot matters when matching: "mar." is
// Tuesday, while "mars" is March in both forms. Six rows share these names, with different date
// pictures and separators, so nothing about date layout may be tied to this set.
#define KX_FR_NAMES                                                                            \
  {"janv.", "f\xE9vr.", "mars", "avr.", "mai", "juin", "juil.", "ao\xFBt", "sept.", "oct.",    \
   "nov.", "d\xE9" "c."},                                                                      \
  {"janvier", "f\xE9vrier", "mars", "avril", "mai", "juin", "juillet", "ao\xFBt", "septembre", \
   "octobre", "novembre", "d\xE9" "cembre"},                                                   \
  {"dim.", "lun.", "mar.", "mer.", "jeu.", "ven.", "sam."},                                    \
  {"dimanche", "lundi", "mardi", "mercredi", "jeudi", "vendredi", "samedi"}
// Some names hold spaces: September and October are two words, and so are the weekdays except
// Thursday. Code that splits a date at spaces would cut them in half. The short weekdays are not
// always the start of the long ones either: "Aoine" goes with "D\xE9 hAoine". Splits are needed
// before a, as in "C\xE9" "ad", but not in "D\xE9 Domhnaigh", where the space ends the escape
// before the D.
#define KX_GA_NAMES                                                                       \
  {"Ean", "Feabh", "M\xE1rta", "Aib", "Beal", "Meith", "I\xFAil", "L\xFAn", "MF\xF3mh",   \
   "DF\xF3mh", "Samh", "Noll"},                                                           \
  {"Ean\xE1ir", "Feabhra", "M\xE1rta", "Aibre\xE1n", "Bealtaine", "Meitheamh", "I\xFAil", \
   "L\xFAnasa", "Me\xE1n F\xF3mhair", "Deireadh F\xF3mhair", "Samhain", "Nollaig"},       \
  {"Domh", "Luan", "M\xE1irt", "C\xE9" "ad", "D\xE9" "ar", "Aoine", "Sath"},              \
  {"D\xE9 Domhnaigh", "D\xE9 Luain", "D\xE9 M\xE1irt", "D\xE9 C\xE9" "adaoin",            \
   "D\xE9" "ardaoin", "D\xE9 hAoine", "D\xE9 Sathairn"}
// "mar." stands for March as well as Tuesday, and "luns" is both the short and the long Monday.
// "s\xE1" "b." and "s\xE1" "bado" are split because b is a hex digit. Row 1110 pads the day in its
// long date: 5 January 2024 becomes "venres, 05 de xaneiro de 2024".
#define KX_GL_NAMES                                                                           \
  {"xan.", "feb.", "mar.", "abr.", "maio", "xu\xF1o", "xul.", "ago.", "set.", "out.", "nov.", \
   "dec."},                                                                                   \
  {"xaneiro", "febreiro", "marzo", "abril", "maio", "xu\xF1o", "xullo", "agosto", "setembro", \
   "outubro", "novembro", "decembro"},                                                        \
  {"dom.", "luns", "mar.", "m\xE9r.", "xov.", "ven.", "s\xE1" "b."},                          \
  {"domingo", "luns", "martes", "m\xE9rcores", "xoves", "venres", "s\xE1" "bado"}
// The short names are the first three letters of the long ones, with one exception: August is
// "Agt", not "Agu". A check that derives short names by cutting would therefore fail for one month
// out of twelve.
#define KX_ID_NAMES                                                                        \
  {"Jan", "Feb", "Mar", "Apr", "Mei", "Jun", "Jul", "Agt", "Sep", "Okt", "Nov", "Des"},    \
  {"Januari", "Februari", "Maret", "April", "Mei", "Juni", "Juli", "Agustus", "September", \
   "Oktober", "November", "Desember"},                                                     \
  {"Min", "Sen", "Sel", "Rab", "Kam", "Jum", "Sab"},                                       \
  {"Minggu", "Senin", "Selasa", "Rabu", "Kamis", "Jumat", "Sabtu"}
// Splits occur where the next letter is a or b: "jan\xFA" "ar", "febr\xFA" "ar" and "okt\xF3"
// "ber". The others are whole because g, j, l, n, r, s and v are not hex digits. In Windows-1252
// \xFE and \xF0 are the letters thorn and eth; a reader that takes these bytes for UTF-8 gets
// invalid text, so they have to be converted first.
#define KX_IS_NAMES                                                                           \
  {"jan.", "feb.", "mar.", "apr.", "ma\xED", "j\xFAn.", "j\xFAl.", "\xE1g.", "sep.", "okt.",  \
   "n\xF3v.", "des."},                                                                        \
  {"jan\xFA" "ar", "febr\xFA" "ar", "mars", "apr\xEDl", "ma\xED", "j\xFAn\xED", "j\xFAl\xED", \
   "\xE1g\xFAst", "september", "okt\xF3" "ber", "n\xF3vember", "desember"},                   \
  {"sun.", "m\xE1n.", "\xFEri.", "mi\xF0.", "fim.", "f\xF6s.", "lau."},                       \
  {"sunnudagur", "m\xE1nudagur", "\xFEri\xF0judagur", "mi\xF0vikudagur", "fimmtudagur",       \
   "f\xF6studagur", "laugardagur"}
// Monday to Friday end in \xEC, where the closing quote ends the escape, so no literal is split.
// "mar" is March and Tuesday alike. The rows for Italy and Switzerland share the names, though
// their separators, currency and date pictures differ.
#define KX_IT_NAMES                                                                             \
  {"gen", "feb", "mar", "apr", "mag", "giu", "lug", "ago", "set", "ott", "nov", "dic"},         \
  {"gennaio", "febbraio", "marzo", "aprile", "maggio", "giugno", "luglio", "agosto",            \
   "settembre", "ottobre", "novembre", "dicembre"},                                             \
  {"dom", "lun", "mar", "mer", "gio", "ven", "sab"},                                            \
  {"domenica", "luned\xEC", "marted\xEC", "mercoled\xEC", "gioved\xEC", "venerd\xEC", "sabato"}
// March and June read the same in both lists, "Mac" and "Jun". The short Sunday "Ahd" is not a
// prefix of "Ahad", so the pairs are tied by index and not by spelling. Shared by the rows for
// Malaysia and Brunei Darussalam, which use opposite thousand and decimal characters.
#define KX_MS_NAMES                                                                              \
  {"Jan", "Feb", "Mac", "Apr", "Mei", "Jun", "Jul", "Ogo", "Sep", "Okt", "Nov", "Dis"},          \
  {"Januari", "Februari", "Mac", "April", "Mei", "Jun", "Julai", "Ogos", "September", "Oktober", \
   "November", "Disember"},                                                                      \
  {"Ahd", "Isn", "Sel", "Rab", "Kha", "Jum", "Sab"},                                             \
  {"Ahad", "Isnin", "Selasa", "Rabu", "Khamis", "Jumaat", "Sabtu"}
// The months are equal to those of KX_NN_NAMES and the long weekdays to those of KX_DA_NAMES, but
// no other set has this combination, so it is written out in full. Short weekdays have two letters
// here against three in Danish.
#define KX_NB_NAMES                                                                     \
  {"jan", "feb", "mar", "apr", "mai", "jun", "jul", "aug", "sep", "okt", "nov", "des"}, \
  {"januar", "februar", "mars", "april", "mai", "juni", "juli", "august", "september",  \
   "oktober", "november", "desember"},                                                  \
  {"s\xF8", "ma", "ti", "on", "to", "fr", "l\xF8"},                                     \
  {"s\xF8ndag", "mandag", "tirsdag", "onsdag", "torsdag", "fredag", "l\xF8rdag"}
// "mrt" is not the start of "maart", so the short March has to be stored rather than cut. Rows
// 1043 and 2067 share the set; they differ in date separator and short date picture ("d-M-yyyy"
// against "d/MM/yyyy").
#define KX_NL_NAMES                                                                         \
  {"jan", "feb", "mrt", "apr", "mei", "jun", "jul", "aug", "sep", "okt", "nov", "dec"},     \
  {"januari", "februari", "maart", "april", "mei", "juni", "juli", "augustus", "september", \
   "oktober", "november", "december"},                                                      \
  {"zo", "ma", "di", "wo", "do", "vr", "za"},                                               \
  {"zondag", "maandag", "dinsdag", "woensdag", "donderdag", "vrijdag", "zaterdag"}
// Differs from KX_NB_NAMES in Monday, Tuesday and Saturday: "m\xE5ndag", "tysdag" and "laurdag" in
// place of "mandag", "tirsdag" and "l\xF8rdag", with short forms to match. Rows 1044 and 2068 also
// differ in their AM and PM texts, so one can't stand in for the other.
#define KX_NN_NAMES                                                                     \
  {"jan", "feb", "mar", "apr", "mai", "jun", "jul", "aug", "sep", "okt", "nov", "des"}, \
  {"januar", "februar", "mars", "april", "mai", "juni", "juli", "august", "september",  \
   "oktober", "november", "desember"},                                                  \
  {"s\xF8", "m\xE5", "ty", "on", "to", "fr", "la"},                                     \
  {"s\xF8ndag", "m\xE5ndag", "tysdag", "onsdag", "torsdag", "fredag", "laurdag"}
// The long weekdays from Monday to Friday contain a hyphen, so a hyphen in a date text is not
// always a separator. "ter\xE7" "a-feira" is split because a is a hex digit, while "mar\xE7o"
// stays whole because o is not. The rows for Brazil and Portugal share the set.
#define KX_PT_NAMES                                                                             \
  {"jan", "fev", "mar", "abr", "mai", "jun", "jul", "ago", "set", "out", "nov", "dez"},         \
  {"janeiro", "fevereiro", "mar\xE7o", "abril", "maio", "junho", "julho", "agosto", "setembro", \
   "outubro", "novembro", "dezembro"},                                                          \
  {"dom", "seg", "ter", "qua", "qui", "sex", "s\xE1" "b"},                                      \
  {"domingo", "segunda-feira", "ter\xE7" "a-feira", "quarta-feira", "quinta-feira",             \
   "sexta-feira", "s\xE1" "bado"}
// Both rows using this set, Sweden and Finland, have the picture "'den 'd MMMM yyyy", where the
// quoted part is literal text: 5 January 2024 gives "den 5 januari 2024". Without the quotes the d
// would be read as a day field.
#define KX_SV_NAMES                                                                       \
  {"jan", "feb", "mar", "apr", "maj", "jun", "jul", "aug", "sep", "okt", "nov", "dec"},   \
  {"januari", "februari", "mars", "april", "maj", "juni", "juli", "augusti", "september", \
   "oktober", "november", "december"},                                                    \
  {"s\xF6n", "m\xE5n", "tis", "ons", "tor", "fre", "l\xF6r"},                             \
  {"s\xF6ndag", "m\xE5ndag", "tisdag", "onsdag", "torsdag", "fredag", "l\xF6rdag"}
// The short weekdays can't be cut from the long ones: five of the seven begin with "Juma", so
// three letters would give "Jum" each time. The stored forms, such as "Jtt" for "Jumatatu" and
// "Jtn" for "Jumatano", keep them apart. "Mac" is the short March here and in KX_MS_NAMES, but the
// long forms differ ("Machi" against "Mac"), so a short name does not identify a locale.
#define KX_SW_NAMES                                                                        \
  {"Jan", "Feb", "Mac", "Apr", "Mei", "Jun", "Jul", "Ago", "Sep", "Okt", "Nov", "Des"},    \
  {"Januari", "Februari", "Machi", "Aprili", "Mei", "Juni", "Julai", "Agosti", "Septemba", \
   "Oktoba", "Novemba", "Desemba"},                                                        \
  {"Jpi", "Jtt", "Jnn", "Jtn", "Alh", "Iju", "Jmo"},                                       \
  {"Jumapili", "Jumatatu", "Jumanne", "Jumatano", "Alhamisi", "Ijumaa", "Jumamosi"}

// The first seven entries were shipped first and keep their order; the ones
// appended after them follow by id. German phone book order (66567) is an
// entry of its own beside German (Germany).
const FrozenLocale kFrozenLocales[] = {
    {1031, "German (Germany)", "DEU", "\x80", 3, 8, '.', ',', 2, '.', "dd.MM.yyyy",
     "dddd, d. MMMM yyyy", ':', "AM", "PM", 1, 1, KX_DE_NAMES},
    {66567, "German (German Phone Book)", "DEP", "\x80", 3, 8, '.', ',', 2, '.', "dd.MM.yyyy",
     "dddd, d. MMMM yyyy", ':', "AM", "PM", 1, 1, KX_DE_NAMES},
    {1033, "English (United States)", "ENU", "$", 0, 0, ',', '.', 2, '/', "M/d/yyyy",
     "dddd, MMMM d, yyyy", ':', "AM", "PM", 0, 0, KX_EN_MONTHS, KX_EN_DAYS},
    {1036, "French (France)", "FRA", "\x80", 3, 8, '\xA0', ',', 2, '/', "dd/MM/yyyy",
     "dddd d MMMM yyyy", ':', "AM", "PM", 1, 1, KX_FR_NAMES},
    {1040, "Italian (Italy)", "ITA", "\x80", 3, 8, '.', ',', 2, '/', "dd/MM/yyyy",
     "dddd d MMMM yyyy", ':', "AM", "PM", 1, 1, KX_IT_NAMES},
    {2057, "English (United Kingdom)", "ENG", "\xA3", 0, 1, ',', '.', 2, '/', "dd/MM/yyyy",
     "dd MMMM yyyy", ':', "AM", "PM", 1, 1, KX_EN_MONTHS, KX_EN_DAYS},
    {3082, "Spanish (Spain)", "ESN", "\x80", 3, 8, '.', ',', 2, '/', "dd/MM/yyyy",
     "dddd, d' de 'MMMM' de 'yyyy", ':', "AM", "PM", 0, 1, KX_ES_NAMES},
    {1027, "Catalan (Spain)", "CAT", "\x80", 3, 8, '.', ',', 2, '/', "dd/MM/yyyy",
     "dddd, d MMMM' de 'yyyy", ':', "a. m.", "p. m.", 0, 1, KX_CA_NAMES},
    {1030, "Danish (Denmark)", "DAN", "kr.", 2, 12, '.', ',', 2, '-', "dd-MM-yyyy",
     "d. MMMM yyyy", ':', "AM", "PM", 1, 1, KX_DA_NAMES},
    {1035, "Finnish (Finland)", "FIN", "\x80", 3, 8, '\xA0', ',', 2, '.', "d.M.yyyy",
     "d. MMMM'ta 'yyyy", ':', "ap.", "ip.", 0, 1, KX_FI_NAMES},
    {1039, "Icelandic (Iceland)", "ISL", "kr.", 3, 8, '.', ',', 0, '.', "d.M.yyyy",
     "d. MMMM yyyy", ':', "f.h.", "e.h.", 1, 1, KX_IS_NAMES},
    {1043, "Dutch (Netherlands)", "NLD", "\x80", 2, 12, '.', ',', 2, '-', "d-M-yyyy",
     "dddd d MMMM yyyy", ':', "a.m.", "p.m.", 0, 1, KX_NL_NAMES},
    {1044, "Norwegian Bokm\xE5l (Norway)", "NOR", "kr", 2, 12, '\xA0', ',', 2, '.', "dd.MM.yyyy",
     "dddd d. MMMM yyyy", ':', "a.m.", "p.m.", 1, 1, KX_NB_NAMES},
    {1046, "Portuguese (Brazil)", "PTB", "R$", 2, 9, '.', ',', 2, '/', "dd/MM/yyyy",
     "dddd, d' de 'MMMM' de 'yyyy", ':', "AM", "PM", 1, 1, KX_PT_NAMES},
    {1053, "Swedish (Sweden)", "SVE", "kr", 3, 8, '\xA0', ',', 2, '-', "yyyy-MM-dd",
     "'den 'd MMMM yyyy", ':', "fm", "em", 1, 1, KX_SV_NAMES},
    {1057, "Indonesian (Indonesia)", "IND", "Rp", 0, 0, '.', ',', 0, '/', "dd/MM/yyyy",
     "dd MMMM yyyy", ':', "AM", "PM", 1, 1, KX_ID_NAMES},
    {1069, "Basque (Spain)", "EUQ", "\x80", 3, 8, '.', ',', 2, '/', "yyyy/MM/dd",
     "dddd, yyyy'(e)ko' MMMM'ren' d'a'", ':', "AM", "PM", 0, 1, KX_EU_NAMES},
    {1078, "Afrikaans (South Africa)", "AFK", "R", 2, 9, '\xA0', ',', 2, '-', "yyyy-MM-dd",
     "dddd, dd MMMM yyyy", ':', "vm.", "nm.", 1, 1, KX_AF_NAMES},
    {1086, "Malay (Malaysia)", "MSL", "RM", 0, 0, ',', '.', 2, '/', "d/MM/yyyy",
     "dddd, d MMMM yyyy", ':', "PG", "PTG", 0, 0, KX_MS_NAMES},
    {1089, "Kiswahili (Kenya)", "SWK", "Ksh", 0, 0, ',', '.', 2, '/', "dd/MM/yyyy",
     "dddd, d MMMM yyyy", ':', "AM", "PM", 1, 1, KX_SW_NAMES},
    {1110, "Galician (Spain)", "GLC", "\x80", 3, 8, '.', ',', 2, '/', "dd/MM/yyyy",
     "dddd, dd' de 'MMMM' de 'yyyy", ':', "a.m.", "p.m.", 1, 1, KX_GL_NAMES},
    {2055, "German (Switzerland)", "DES", "CHF", 2, 2, '\'', '.', 2, '.', "dd.MM.yyyy",
     "dddd, d. MMMM yyyy", ':', "AM", "PM", 1, 1, KX_DE_NAMES},
    {2058, "Spanish (Mexico)", "ESM", "$", 0, 1, ',', '.', 2, '/', "dd/MM/yyyy",
     "dddd, d' de 'MMMM' de 'yyyy", ':', "a. m.", "p. m.", 1, 0, KX_ES_NAMES},
    {2060, "French (Belgium)", "FRB", "\x80", 3, 8, '.', ',', 2, '/', "dd-MM-yy",
     "dddd d MMMM yyyy", ':', "AM", "PM", 0, 1, KX_FR_NAMES},
    {2064, "Italian (Switzerland)", "ITS", "CHF", 2, 2, '\'', '.', 2, '.', "dd.MM.yyyy",
     "dddd, d MMMM yyyy", ':', "AM", "PM", 1, 1, KX_IT_NAMES},
    {2067, "Dutch (Belgium)", "NLB", "\x80", 2, 12, '.', ',', 2, '/', "d/MM/yyyy",
     "dddd d MMMM yyyy", ':', "a.m.", "p.m.", 0, 1, KX_NL_NAMES},
    {2068, "Norwegian Nynorsk (Norway)", "NON", "kr", 2, 12, '\xA0', ',', 2, '.', "dd.MM.yyyy",
     "dddd d. MMMM yyyy", ':', "f.m.", "e.m.", 1, 1, KX_NN_NAMES},
    {2070, "Portuguese (Portugal)", "PTG", "\x80", 3, 8, '\xA0', ',', 2, '/', "dd/MM/yyyy",
     "dddd, d' de 'MMMM' de 'yyyy", ':', "AM", "PM", 1, 1, KX_PT_NAMES},
    {2077, "Swedish (Finland)", "SVF", "\x80", 3, 8, '\xA0', ',', 2, '.', "d.M.yyyy",
     "'den 'd MMMM yyyy", ':', "fm", "em", 1, 1, KX_SV_NAMES},
    {2108, "Irish (Ireland)", "IRE", "\x80", 0, 1, ',', '.', 2, '/', "dd/MM/yyyy",
     "dd MMMM yyyy", ':', "r.n.", "i.n.", 1, 1, KX_GA_NAMES},
    {2110, "Malay (Brunei Darussalam)", "MSB", "$", 0, 1, '.', ',', 0, '/', "dd/MM/yyyy",
     "dd MMMM yyyy", ':', "PG", "PTG", 0, 0, KX_MS_NAMES},
    {3079, "German (Austria)", "DEA", "\x80", 2, 9, '.', ',', 2, '.', "dd.MM.yyyy",
     "dddd, d. MMMM yyyy", ':', "AM", "PM", 1, 1, KX_DE_AT_NAMES},
    {3081, "English (Australia)", "ENA", "$", 0, 1, ',', '.', 2, '/', "d/MM/yyyy",
     "dddd, d MMMM yyyy", ':', "AM", "PM", 0, 0, KX_EN_MONTHS, KX_EN_DAYS},
    {3084, "French (Canada)", "FRC", "$", 3, 15, '\xA0', ',', 2, '-', "yyyy-MM-dd",
     "d MMMM yyyy", ':', "AM", "PM", 1, 1, KX_FR_NAMES},
    {4103, "German (Luxembourg)", "DEL", "\x80", 3, 8, '.', ',', 2, '.', "dd.MM.yyyy",
     "dddd, d. MMMM yyyy", ':', "AM", "PM", 1, 1, KX_DE_NAMES},
    {4105, "English (Canada)", "ENC", "$", 0, 1, ',', '.', 2, '-', "yyyy-MM-dd",
     "MMMM d, yyyy", ':', "a.m.", "p.m.", 0, 0, KX_EN_MONTHS, KX_EN_DAYS},
    {4106, "Spanish (Guatemala)", "ESG", "Q", 0, 1, ',', '.', 2, '/', "dd/MM/yyyy",
     "dddd, d' de 'MMMM' de 'yyyy", ':', "a. m.", "p. m.", 1, 0, KX_ES_NAMES},
    {4108, "French (Switzerland)", "FRS", "CHF", 2, 2, '\'', '.', 2, '.', "dd.MM.yyyy",
     "dddd, d MMMM yyyy", ':', "AM", "PM", 1, 1, KX_FR_NAMES},
    {5127, "German (Liechtenstein)", "DEC", "CHF", 2, 2, '\'', '.', 2, '.', "dd.MM.yyyy",
     "dddd, d. MMMM yyyy", ':', "AM", "PM", 1, 1, KX_DE_NAMES},
    {5129, "English (New Zealand)", "ENZ", "$", 0, 1, ',', '.', 2, '/', "d/MM/yyyy",
     "dddd, d MMMM yyyy", ':', "a.m.", "p.m.", 0, 0, KX_EN_MONTHS, KX_EN_DAYS},
    {5130, "Spanish (Costa Rica)", "ESC", "C", 0, 1, '.', ',', 2, '/', "dd/MM/yyyy",
     "dddd, d' de 'MMMM' de 'yyyy", ':', "a. m.", "p. m.", 1, 0, KX_ES_NAMES},
    {5132, "French (Luxembourg)", "FRL", "\x80", 3, 8, '.', ',', 2, '/', "dd/MM/yyyy",
     "dddd d MMMM yyyy", ':', "AM", "PM", 1, 1, KX_FR_NAMES},
    {6153, "English (Ireland)", "ENI", "\x80", 0, 1, ',', '.', 2, '/', "dd/MM/yyyy",
     "dddd d MMMM yyyy", ':', "a.m.", "p.m.", 1, 1, KX_EN_MONTHS, KX_EN_DAYS},
    {6154, "Spanish (Panama)", "ESA", "B/.", 2, 14, ',', '.', 2, '/', "MM/dd/yyyy",
     "dddd, d' de 'MMMM' de 'yyyy", ':', "a. m.", "p. m.", 1, 0, KX_ES_NAMES},
    {6156, "French (Monaco)", "FRM", "\x80", 3, 8, '\xA0', ',', 2, '/', "dd/MM/yyyy",
     "dddd d MMMM yyyy", ':', "AM", "PM", 1, 1, KX_FR_NAMES},
    {7177, "English (South Africa)", "ENS", "R", 2, 2, ',', '.', 2, '/', "yyyy/MM/dd",
     "dd MMMM yyyy", ':', "AM", "PM", 1, 0, KX_EN_MONTHS, KX_EN_DAYS},
    {7178, "Spanish (Dominican Republic)", "ESD", "RD$", 0, 1, ',', '.', 2, '/', "dd/MM/yyyy",
     "dddd, d' de 'MMMM' de 'yyyy", ':', "a. m.", "p. m.", 1, 0, KX_ES_NAMES},
    {8201, "English (Jamaica)", "ENJ", "J$", 0, 1, ',', '.', 2, '/', "dd/MM/yyyy",
     "dddd, MMMM dd, yyyy", ':', "AM", "PM", 0, 0, KX_EN_MONTHS, KX_EN_DAYS},
    {8202, "Spanish (Venezuela)", "ESV", "Bs.", 2, 12, '.', ',', 2, '/', "dd/MM/yyyy",
     "dddd, d' de 'MMMM' de 'yyyy", ':', "a. m.", "p. m.", 1, 0, KX_ES_NAMES},
    {9225, "English (Caribbean)", "ENB", "$", 0, 1, ',', '.', 2, '/', "MM/dd/yyyy",
     "dddd, MMMM dd, yyyy", ':', "AM", "PM", 1, 0, KX_EN_MONTHS, KX_EN_DAYS},
    {9226, "Spanish (Colombia)", "ESO", "$", 2, 12, '.', ',', 2, '/', "dd/MM/yyyy",
     "dddd, d' de 'MMMM' de 'yyyy", ':', "a. m.", "p. m.", 1, 0, KX_ES_NAMES},
    {10249, "English (Belize)", "ENL", "BZ$", 0, 1, ',', '.', 2, '/', "dd/MM/yyyy",
     "dddd, MMMM dd, yyyy", ':', "AM", "PM", 1, 0, KX_EN_MONTHS, KX_EN_DAYS},
    {10250, "Spanish (Peru)", "ESR", "S/.", 2, 12, ',', '.', 2, '/', "dd/MM/yyyy",
     "dddd, d' de 'MMMM' de 'yyyy", ':', "a. m.", "p. m.", 1, 0, KX_ES_NAMES},
    {11273, "English (Trinidad and Tobago)", "ENT", "TT$", 0, 1, ',', '.', 2, '/', "dd/MM/yyyy",
     "dddd, dd MMMM yyyy", ':', "AM", "PM", 1, 0, KX_EN_MONTHS, KX_EN_DAYS},
    {11274, "Spanish (Argentina)", "ESS", "$", 2, 12, '.', ',', 2, '/', "dd/MM/yyyy",
     "dddd, d' de 'MMMM' de 'yyyy", ':', "a. m.", "p. m.", 1, 0, KX_ES_NAMES},
    {12297, "English (Zimbabwe)", "ENW", "Z$", 0, 1, ',', '.', 2, '/', "M/d/yyyy",
     "dddd, MMMM dd, yyyy", ':', "AM", "PM", 0, 0, KX_EN_MONTHS, KX_EN_DAYS},
    {12298, "Spanish (Ecuador)", "ESF", "$", 2, 12, '.', ',', 2, '/', "dd/MM/yyyy",
     "dddd, d' de 'MMMM' de 'yyyy", ':', "a. m.", "p. m.", 1, 1, KX_ES_NAMES},
    {13321, "English (Philippines)", "ENP", "Php", 0, 1, ',', '.', 2, '/', "M/d/yyyy",
     "dddd, MMMM dd, yyyy", ':', "AM", "PM", 0, 0, KX_EN_MONTHS, KX_EN_DAYS},
    {13322, "Spanish (Chile)", "ESL", "$", 2, 12, '.', ',', 2, '-', "dd-MM-yyyy",
     "dddd, d' de 'MMMM' de 'yyyy", ':', "a. m.", "p. m.", 1, 1, KX_ES_NAMES},
    {14346, "Spanish (Uruguay)", "ESY", "$U", 2, 12, '.', ',', 2, '/', "dd/MM/yyyy",
     "dddd, d' de 'MMMM' de 'yyyy", ':', "a. m.", "p. m.", 1, 0, KX_ES_NAMES},
    {15370, "Spanish (Paraguay)", "ESZ", "Gs", 2, 12, '.', ',', 2, '/', "dd/MM/yyyy",
     "dddd, d' de 'MMMM' de 'yyyy", ':', "a. m.", "p. m.", 1, 0, KX_ES_NAMES},
    {16393, "English (India)", "ENN", "Rs.", 2, 12, ',', '.', 2, '-', "dd-MM-yyyy",
     "dd MMMM yyyy", ':', "AM", "PM", 1, 1, KX_EN_MONTHS, KX_EN_DAYS},
    {16394, "Spanish (Bolivia)", "ESB", "$b", 2, 14, '.', ',', 2, '/', "dd/MM/yyyy",
     "dddd, d' de 'MMMM' de 'yyyy", ':', "a. m.", "p. m.", 1, 0, KX_ES_NAMES},
    {17417, "English (Malaysia)", "ENM", "RM", 0, 1, ',', '.', 2, '/', "d/M/yyyy",
     "dddd, d MMMM, yyyy", ':', "AM", "PM", 0, 0, KX_EN_MONTHS, KX_EN_DAYS},
    {17418, "Spanish (El Salvador)", "ESE", "$", 0, 1, ',', '.', 2, '/', "dd/MM/yyyy",
     "dddd, d' de 'MMMM' de 'yyyy", ':', "a. m.", "p. m.", 1, 0, KX_ES_NAMES},
    {18441, "English (Singapore)", "ENE", "$", 0, 1, ',', '.', 2, '/', "d/M/yyyy",
     "dddd, d MMMM, yyyy", ':', "AM", "PM", 0, 0, KX_EN_MONTHS, KX_EN_DAYS},
    {18442, "Spanish (Honduras)", "ESH", "L.", 2, 12, ',', '.', 2, '/', "dd/MM/yyyy",
     "dddd, d' de 'MMMM' de 'yyyy", ':', "a. m.", "p. m.", 1, 0, KX_ES_NAMES},
    {19466, "Spanish (Nicaragua)", "ESI", "C$", 2, 12, ',', '.', 2, '/', "dd/MM/yyyy",
     "dddd, d' de 'MMMM' de 'yyyy", ':', "a. m.", "p. m.", 1, 0, KX_ES_NAMES},
    {20490, "Spanish (Puerto Rico)", "ESU", "$", 2, 12, ',', '.', 2, '/', "dd/MM/yyyy",
     "dddd, d' de 'MMMM' de 'yyyy", ':', "a. m.", "p. m.", 1, 0, KX_ES_NAMES},
    {21514, "Spanish (United States)", "EST", "$", 0, 1, ',', '.', 2, '/', "M/d/yyyy",
     "dddd, MMMM dd, yyyy", ':', "AM", "PM", 0, 0, KX_ES_NAMES},
};

#undef KX_EN_MONTHS
#undef KX_EN_DAYS
#undef KX_DE_NAMES
#undef KX_AF_NAMES
#undef KX_CA_NAMES
#undef KX_DA_NAMES
#undef KX_DE_AT_NAMES
#undef KX_ES_NAMES
#undef KX_EU_NAMES
#undef KX_FI_NAMES
#undef KX_FR_NAMES
#undef KX_GA_NAMES
#undef KX_GL_NAMES
#undef KX_ID_NAMES
#undef KX_IS_NAMES
#undef KX_IT_NAMES
#undef KX_MS_NAMES
#undef KX_NB_NAMES
#undef KX_NL_NAMES
#undef KX_NN_NAMES
#undef KX_PT_NAMES
#undef KX_SV_NAMES
#undef KX_SW_NAMES
// clang-format on

}  // namespace

// Hands out a view of the static table, not a copy: the entries and the texts they point to live
// as long as the program, and the caller frees nothing. The span takes its length from the array,
// so an appended row is included without a count to update. The table holds nothing but constants
// and is never written, so it can be read from several threads without a lock.
std::span<const FrozenLocale> FrozenLocales() { return kFrozenLocales; }

// Compares the full 32-bit id, and this matters for 66567, which is 0x10407: its low 16 bits are
// 0x0407, or 1031. A caller that cuts the id to 16 bits first would get German (Germany) in place
// of the phone book entry. The result points into the static table, so it stays valid and must not
// be deleted.
const FrozenLocale* FindFrozenLocale(uint32_t id) {
  // A linear scan, because the rows are not in id order (1031, 66567, 1033 at the start) and a
  // binary search could miss entries. Looking for 1033 passes two rows and stops at the third. The
  // first match wins, so a later row with an id already present would never be found here. The
  // loop variable has to be a reference: with a copy, &f would point to a local that is gone on
  // return.
  for (const FrozenLocale& f : kFrozenLocales)
    if (f.id == id) return &f;
  // There is no fallback to a related locale. 1034 has the same low ten bits as 3082, Spanish
  // (Spain), but is not in the table and still gives null, as does 0. Callers have to test the
  // result before reading a field and choose any default themselves.
  return nullptr;
}

}  // namespace ostrak

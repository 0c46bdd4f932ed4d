// MainForm texts; see MainForm.h.
#include "ui/MainForm.h"

#include <vector>

#include "laps/MainTexts.h"

namespace ui {
namespace {

// Holds the main window's fixed texts in two tables and hands them out as read-only spans. This
// one is looked up by key and joined to the lap engine's list by MainFormTexts; kControls is
// walked whole by the window, which matches each entry to its widgets. The two differ in encoding:
// accented letters here are single Windows-1252 bytes, such as \xE0 for à, while kControls is read
// as UTF-8. Both spans point to static storage, so callers may keep them while the program runs.
const laps::TTranslatedText kWindowTexts[] = {
    {"IDS_15", "Verificare il percorso degli archivi", "Check archive path"},
    {"IDS_16", "Versione: %s  Build: %s", "Version: %s  Build: %s"},
    {"IDS_17", "Confermi l'uscita dal programma?", "Confirm program exit?"},
    {"IDS_30", "Confermi lo stop della gara in corso?", "Confirm the stop of current race?"},
    {"IDS_31", "Start (F9)", ""},
    {"IDS_32", "Stop", ""},
    {"IDS_33", "Settaggio Sensibilit\xE0", "Sensibility setting"},
    {"IDS_34", "Valore (0-1):", "Value (0-1):"},
    {"IDS_35", "Settaggio Livello", "Level setting"},
    {"GaraFinita", "La gara era gi\xE0 terminata: nulla \xE8 stato fermato.",
     "The race had already ended: nothing was stopped."},
    {"TestoCarattere", "\"%s\" non pu\xF2 essere memorizzato.", "\"%s\" cannot be stored."},
    {"TestoNonValido", "Il testo non pu\xF2 essere memorizzato.", "The text cannot be stored."},
};

// Each name must equal an object name set in the window, since an entry that matches nothing is
// skipped silently. A tab page takes only its caption. A spin box entry such as EDI_chiusura puts
// its caption on the label named EDI_chiusura_label and its hint on the box itself. Without an
// English hint the Italian one is shown.
const ControlText kControls[] = {
    {"PAG_tutti", "Tutti", "All"},
    {"PAG_pilota", "Pilota", "Driver"},
    {"PAG_oggi", "Oggi", "Today"},
    {"PAG_migliori", "Migliori", "Best"},
    {"PAG_blackList", "Disabilitati", "Disabled"},
    {"PAG_gara", "Gara", "Race"},
    {"ACT_stampa", "Stampa", "Print"},
    {"BUT_cancella", "Cancella", "Delete"},
    {"BBT_cerca", "Cerca", "Find"},
    {"CHB_pagato", "Solo Iscritti", "Only in race"},
    {"BBT_setup", "Imposta", "Setup"},
    {"BUT_stampaGara", "Stampa", "Print"},
    {"CHB_stampaAuto", "Stampa Auto", "Auto print", "Abilita la stampa automatica a fine gara",
     "Enable automatic print ad end of race"},
    {"CHB_anteprima", "Anteprima", "Preview", "Abilita l'anteprima di stampa",
     "Enable print preview"},
    {"CHB_autostart", "Autostart", nullptr, "Avvia la gara con il primo passaggio sull'antenna",
     "Start the race with the first passage on the antenna"},
    {"EDI_chiusura", "Chiudi dopo", "Close after",
     "Chiusura automatica della gara dopo N secondi dall'ultimo passaggio",
     "Automatic race closure after N seconds from last pass"},
    {"CHB_seGaraFinita", "Se gara finita", "If race ended",
     "Chiudi automaticamente dopo il tempo impostato solo se gara finita",
     "Close automatically after the set time only when the race is ended"},
    {"EDI_tDurata", "durata Minuti", "Min. duration"},
    {"EDI_gDurata", "durata Giri", "Laps duration"},
};

}  // namespace

std::span<const laps::TTranslatedText> MainFormTexts() {
  // Built once, on the first call, and not changed afterwards; adding entries later could move the
  // storage and leave earlier spans dangling.
  static const std::vector<laps::TTranslatedText> all = [] {
    std::vector<laps::TTranslatedText> v;
    for (const auto& t : laps::MainWindowTexts()) v.push_back(t);
    for (const auto& t : kWindowTexts) v.push_back(t);
    return v;
  }();
  return all;
}

// A view of the array itself, with nothing copied.
std::span<const ControlText> MainFormControls() { return kControls; }

}  // namespace ui

/*
 * Picks a language from the user's locale settings and looks up fixed texts in it. GLib's locale
 * names become language tags without duplicates, the first tag decides the language, and that
 * language selects a column in a constant table whose row comes from the key. Nothing is
 * remembered between calls here, so the language is passed into each lookup. The table and the
 * `Key` enum have to change together.
 */
#include "platform/i18n.h"

#include <glib.h>

namespace platform::i18n {
namespace {

// The members point at string literals, so a text handed out stays valid until the process ends
// and is not freed.
struct Texts {
    const char* nl;
    const char* fr;
    const char* en;
};

// One row per key, in the order of `Key`.
constexpr Texts TABLE[] = {
    {"Over Dovrel", "À propos de Dovrel", "About Dovrel"},
    {"Voorzieningen", "Services", "Services"},
    {"Verberg Dovrel", "Masquer Dovrel", "Hide Dovrel"},
    {"Verberg andere", "Masquer les autres", "Hide Others"},
    {"Toon alles", "Tout afficher", "Show All"},
    {"Stop Dovrel", "Quitter Dovrel", "Quit Dovrel"},
    {"Archief", "Fichier", "File"},
    {"Nieuw venster", "Nouvelle fenêtre", "New Window"},
    {"Afdrukken…", "Imprimer…", "Print…"},
    {"Sluit venster", "Fermer la fenêtre", "Close Window"},
    {"Wijzig", "Édition", "Edit"},
    {"Herstel", "Annuler", "Undo"},
    {"Opnieuw", "Rétablir", "Redo"},
    {"Knip", "Couper", "Cut"},
    {"Kopieer", "Copier", "Copy"},
    {"Plak", "Coller", "Paste"},
    {"Selecteer alles", "Tout sélectionner", "Select All"},
    {"Weergave", "Présentation", "View"},
    {"Herlaad pagina", "Recharger la page", "Reload Page"},
    {"Terug", "Précédent", "Back"},
    {"Vooruit", "Suivant", "Forward"},
    {"Ware grootte", "Taille réelle", "Actual Size"},
    {"Zoom in", "Zoom avant", "Zoom In"},
    {"Zoom uit", "Zoom arrière", "Zoom Out"},
    {"Schermvullende weergave", "Plein écran", "Full Screen"},
    {"Venster", "Fenêtre", "Window"},
    {"Minimaliseer", "Réduire", "Minimize"},
    {"Zoom", "Agrandir", "Zoom"},
    {"Alles op voorgrond", "Tout ramener au premier plan", "Bring All to Front"},
    {"Help", "Aide", "Help"},
    {"Dovrel-help", "Aide de Dovrel", "Dovrel Help"},
    {"Open Dovrel", "Ouvrir Dovrel", "Open Dovrel"},
    {"Open het venster bij het aanmelden", "Ouvrir la fenêtre à l'ouverture de session", "Open the window at login"},
    {"Spelling en grammatica", "Orthographe et grammaire", "Spelling and Grammar"},
    {"Toon spelling en grammatica", "Afficher l'orthographe et la grammaire", "Show Spelling and Grammar"},
    {"Controleer document nu", "Vérifier le document maintenant", "Check Document Now"},
    {"Controleer spelling tijdens typen", "Vérifier l'orthographe lors de la frappe", "Check Spelling While Typing"},
    {"Controleer grammatica met spelling", "Vérifier la grammaire et l'orthographe", "Check Grammar With Spelling"},
    {"Corrigeer spelling automatisch", "Corriger l'orthographe automatiquement", "Correct Spelling Automatically"},
    {"Versie {version} wordt gedownload…", "Téléchargement de la version {version}…", "Downloading version {version}…"},
    {"Herstart om bij te werken naar {version}", "Redémarrer pour passer à la version {version}",
     "Restart to update to {version}"},
    {"De update wordt geïnstalleerd…", "Installation de la mise à jour…", "Installing the update…"},
};
// These two checks tie the table and the enum to KEY_COUNT. They compare counts, not order: two
// swapped rows still compile and show the wrong texts. A new key belongs before `Installing`,
// since the second check looks at that one alone.
static_assert(sizeof TABLE / sizeof TABLE[0] == KEY_COUNT);
static_assert(static_cast<std::size_t>(Key::Installing) + 1 == KEY_COUNT);

}  // namespace

const char* t(Lang lang, Key key) {
    // The remainder keeps the index inside the table: a key value of 42 reads row 0 rather than
    // past the end.
    const Texts& row = TABLE[static_cast<std::size_t>(key) % KEY_COUNT];
    switch (lang) {
        case Lang::Nl: return row.nl;
        case Lang::Fr: return row.fr;
        // Covers `Lang::En` and also a value outside the enum, so there is a text in every case.
        default: return row.en;
    }
}

Lang choose(const std::vector<std::string>& preferred) {
    if (preferred.empty()) return Lang::En;
    const std::string& first = preferred.front();
    if (!g_utf8_validate(first.data(), static_cast<gssize>(first.size()), nullptr)) return Lang::En;
    // Without a separator the search gives npos and the whole text is kept, so "fr" and "fr-BE"
    // both end as "fr".
    std::string part = first.substr(0, first.find_first_of("-_"));
    // Only ASCII letters are folded, whatever the process locale: "NL-be" has become "NL" and now
    // becomes "nl".
    for (char& c : part) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (part == "nl") return Lang::Nl;
    if (part == "fr") return Lang::Fr;
    return Lang::En;
}

std::string normalise_locale_name(std::string_view name) {
    std::string tag(name.substr(0, name.find_first_of(".@")));
    for (char& c : tag) {
        if (c == '_') c = '-';
    }
    return tag;
}

std::vector<std::string> preferred_languages() {
    // GLib lists each locale of LANGUAGE (or LC_ALL, LC_MESSAGES, LANG) with its shorter variants
    // ("nl_BE.UTF-8", "nl_BE", "nl.UTF-8", "nl") and ends with "C"; keep one tag per entry. "C" and
    // "POSIX" name no language: they stand for English, the texts' fallback.
    std::vector<std::string> tags;
    // The array belongs to GLib and ends with a null pointer; the names are copied, not freed.
    for (const gchar* const* name = g_get_language_names(); name && *name; ++name) {
        std::string tag = normalise_locale_name(*name);
        if (tag.empty() || tag == "C" || tag == "POSIX") continue;
        bool known = false;
        // The first occurrence keeps its place, so preference order survives: "nl_BE.UTF-8",
        // "nl_BE", "nl.UTF-8", "nl" leave "nl-BE", "nl".
        for (const auto& t : tags) known = known || t == tag;
        if (!known) tags.push_back(tag);
    }
    // The result therefore has at least one entry.
    if (tags.empty()) tags.push_back("en");
    return tags;
}

Lang system_language() { return choose(preferred_languages()); }

}  // namespace platform::i18n

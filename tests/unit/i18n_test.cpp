#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/i18n.h"
#include "support/temp_env.h"

namespace {

using platform::i18n::Key;
using platform::i18n::Lang;

TEST(Language, ChoiceFromTheFirstPreferredLanguage) {
    const std::pair<std::vector<std::string>, Lang> cases[] = {
        {{"nl-BE"}, Lang::Nl}, {{"nl-NL"}, Lang::Nl}, {{"nl"}, Lang::Nl},     {{"NL"}, Lang::Nl},
        {{"nl_BE"}, Lang::Nl}, {{"fr-BE"}, Lang::Fr}, {{"fr-CA"}, Lang::Fr},  {{"FR"}, Lang::Fr},
        {{"-nl"}, Lang::En},   {{"en-GB"}, Lang::En}, {{"de-DE"}, Lang::En},  {{"zh-Hans-CN"}, Lang::En},
        {{"nld"}, Lang::En},   {{"fra"}, Lang::En},   {{}, Lang::En},         {{""}, Lang::En},
        {{"C"}, Lang::En},     {{"de-DE", "nl-BE"}, Lang::En}, {{"fr", "nl"}, Lang::Fr},
        {{"\xff"}, Lang::En},
    };
    for (const auto& [list, expect] : cases) {
        EXPECT_EQ(platform::i18n::choose(list), expect) << (list.empty() ? "(empty)" : list.front());
    }
}

TEST(Language, PosixLocaleNamesBecomeTags) {
    EXPECT_EQ(platform::i18n::normalise_locale_name("nl_BE.UTF-8"), "nl-BE");
    EXPECT_EQ(platform::i18n::normalise_locale_name("fr_FR@euro"), "fr-FR");
    EXPECT_EQ(platform::i18n::normalise_locale_name("fr_BE.ISO-8859-1@euro"), "fr-BE");
    EXPECT_EQ(platform::i18n::normalise_locale_name("nl"), "nl");
    EXPECT_EQ(platform::i18n::normalise_locale_name("C"), "C");

    // One list for the native texts and the web views' pages: language tags only, "C" standing for English.
    using Tags = std::vector<std::string>;
    support::ScopedEnv env;
    env.unset("LANGUAGE").unset("LC_ALL").unset("LC_MESSAGES").set("LANG", "nl_BE.UTF-8");
    EXPECT_EQ(platform::i18n::preferred_languages(), (Tags{"nl-BE", "nl"}));
    EXPECT_EQ(platform::i18n::system_language(), Lang::Nl);
    env.set("LANGUAGE", "fr_BE:nl");
    EXPECT_EQ(platform::i18n::preferred_languages(), (Tags{"fr-BE", "fr", "nl"}));
    EXPECT_EQ(platform::i18n::system_language(), Lang::Fr);
    env.set("LANGUAGE", "fr").unset("LANG");
    EXPECT_EQ(platform::i18n::preferred_languages(), (Tags{"fr"}));
    env.unset("LANGUAGE").set("LC_ALL", "C");
    EXPECT_EQ(platform::i18n::preferred_languages(), (Tags{"en"}));
    EXPECT_EQ(platform::i18n::system_language(), Lang::En);
}

TEST(NativeTexts, EveryKeyHasThreeTexts) {
    const char* ellipsis = "\xE2\x80\xA6";
    for (std::size_t k = 0; k < platform::i18n::KEY_COUNT; ++k) {
        for (Lang l : {Lang::Nl, Lang::Fr, Lang::En}) {
            std::string text = platform::i18n::t(l, static_cast<Key>(k));
            EXPECT_FALSE(text.empty()) << k;
            EXPECT_EQ(text.find("..."), std::string::npos) << text;
            EXPECT_EQ(text.find("\xE2\x80\x99"), std::string::npos) << text;  // plain apostrophes only
            bool update_text = k >= static_cast<std::size_t>(Key::Downloading);
            EXPECT_EQ(text.find("{version}") != std::string::npos, k != static_cast<std::size_t>(Key::Installing) && update_text) << text;
        }
    }
    EXPECT_STREQ(platform::i18n::t(Lang::Nl, Key::QuitApp), "Stop Dovrel");
    EXPECT_STREQ(platform::i18n::t(Lang::Fr, Key::QuitApp), "Quitter Dovrel");
    EXPECT_STREQ(platform::i18n::t(Lang::En, Key::QuitApp), "Quit Dovrel");
    EXPECT_STREQ(platform::i18n::t(Lang::Fr, Key::Zoom), "Agrandir");
    EXPECT_STREQ(platform::i18n::t(Lang::Nl, Key::Zoom), "Zoom");
    EXPECT_STREQ(platform::i18n::t(Lang::Nl, Key::Services), "Voorzieningen");
    EXPECT_STREQ(platform::i18n::t(Lang::En, Key::Services), "Services");
    EXPECT_STREQ(platform::i18n::t(Lang::Fr, Key::Downloading), "Téléchargement de la version {version}…");
    EXPECT_STREQ(platform::i18n::t(Lang::Nl, Key::Print), (std::string("Afdrukken") + ellipsis).c_str());
    EXPECT_STREQ(platform::i18n::t(Lang::Fr, Key::OpenWindowAtLogin), "Ouvrir la fenêtre à l'ouverture de session");
    EXPECT_STREQ(platform::i18n::t(Lang::Nl, Key::ZoomIn), "Zoom in");
    EXPECT_STREQ(platform::i18n::t(Lang::En, Key::ZoomOut), "Zoom Out");
    EXPECT_STREQ(platform::i18n::t(Lang::Nl, Key::Installing), "De update wordt geïnstalleerd…");
    EXPECT_STREQ(platform::i18n::t(Lang::En, Key::AppHelp), "Dovrel Help");
}

}  // namespace

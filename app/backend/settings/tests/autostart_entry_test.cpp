// The autostart entry's text, and how an executable path is quoted into its
// Exec line by the Desktop Entry rules.
#include <gtest/gtest.h>

#include "app/backend/settings/autostart.h"

namespace qv::app::settings {
namespace {

// Each case shows both escaping layers. `"` becomes `\\"` and `\` becomes `\\\\`. `$` and `` ` ``
// each gain `\\`, and `%` becomes `%%`. A space, an apostrophe and non-ASCII letters pass
// unchanged.
TEST(AutostartEntry, ExecArgumentQuotingAndEscaping) {
  struct Case {
    const char *path;
    const char *exec;  // as written in the file
  } cases[] = {
      {"/opt/Quorvelin.app/bin/quorvelin", R"("/opt/Quorvelin.app/bin/quorvelin")"},
      {"/home/a b/Quorvelin.app/bin/quorvelin", R"("/home/a b/Quorvelin.app/bin/quorvelin")"},
      {"/home/say \"hi\"/q", R"("/home/say \\"hi\\"/q")"},
      {"/home/$USER/q", R"("/home/\\$USER/q")"},
      {"/home/back\\slash/q", R"("/home/back\\\\slash/q")"},
      {"/home/100%/q", R"("/home/100%%/q")"},
      {"/home/`tick`/q", R"("/home/\\`tick\\`/q")"},
      {"/home/it's/q", R"("/home/it's/q")"},
      {"/home/ünï/q", R"("/home/ünï/q")"},
  };
  for (const auto &c : cases) {
    auto quoted = exec_argument(c.path);
    ASSERT_TRUE(quoted) << c.path;
    EXPECT_EQ(*quoted, c.exec) << c.path;
  }
  // Newline, tab and carriage return are all below 0x20, so exec_argument returns nothing for
  // them.
  for (const char *bad : {"/home/new\nline/q", "/home/tab\there/q", "/home/cr\r/q"}) {
    EXPECT_FALSE(exec_argument(bad)) << "a control character cannot be carried by an Exec line";
  }
}

// Undoes the two escaping layers the way a Desktop Entry reader does: the
// string value first, then the Exec argument's quoting.
std::string read_back(const std::string &value) {
  // First layer: a backslash takes the next character, with s, n, t and r standing for space,
  // newline, tab and carriage return. A lone backslash at the very end is kept as it is.
  std::string unescaped;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      char n = value[++i];
      unescaped += n == 's' ? ' ' : n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n;
    } else {
      unescaped += value[i];
    }
  }
  std::string arg;
  EXPECT_EQ(unescaped.front(), '"');
  EXPECT_EQ(unescaped.back(), '"');
  // Second layer, inside the surrounding quotes: a backslash keeps the next character literally,
  // and a `%` must be followed by another `%`.
  for (size_t i = 1; i + 1 < unescaped.size(); ++i) {
    if (unescaped[i] == '\\') {
      arg += unescaped[++i];
    } else if (unescaped[i] == '%') {
      EXPECT_EQ(unescaped[++i], '%');
      arg += '%';
    } else {
      arg += unescaped[i];
    }
  }
  return arg;
}

TEST(AutostartEntry, EveryPathReadsBackUnchanged) {
  // The C literal "/back\\\\slash" is a path holding two backslashes. "$(id)" and "%u" check that
  // shell substitution and field codes survive as plain text.
  for (const char *path : {"/a b/c", "/q\"uo\"te", "/$HOME/$(id)", "/back\\\\slash", "/50%/x%u", "/`a`"}) {
    auto quoted = exec_argument(path);
    ASSERT_TRUE(quoted);
    EXPECT_EQ(read_back(*quoted), path);
  }
}

TEST(AutostartEntry, WholeFile) {
  auto entry = autostart_entry("/home/a b/Quorvelin.app/bin/quorvelin");
  ASSERT_TRUE(entry);
  // A path with a space needs only the double quotes, with no backslash.
  EXPECT_EQ(*entry,
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Quorvelin\n"
            "Exec=\"/home/a b/Quorvelin.app/bin/quorvelin\" --background\n"
            "Icon=quorvelin\n"
            "Terminal=false\n"
            "NoDisplay=true\n"
            "X-GNOME-Autostart-enabled=true\n");
}

}  // namespace
}  // namespace qv::app::settings

// Finding the Forgejo token: FORGEJO_TOKEN, then tea's configuration in its two locations.

#include "src/forgejo/token.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace norvo::forgejo {
namespace {

namespace fs = std::filesystem;

// The one error resolveToken returns when neither FORGEJO_TOKEN nor either tea file yields a
// token; every failing case below compares against it.
constexpr char kNoToken[] = "no token found; set FORGEJO_TOKEN or configure tea";

// Sets an environment variable for one test and puts the old value back afterwards.
class ScopedEnv {
 public:
  // A nullopt value unsets the variable, while an empty string sets it to empty, and the tests
  // need both. Only the pointer to the name is kept, so the name must outlive the object; string
  // literals do.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    set(value);
  }
  // Puts back the value seen at construction, or unsets the variable if it was absent then.
  ~ScopedEnv() { set(old_); }

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      setenv(name_, value->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

// A temporary HOME holding the two tea configuration files (nullopt: no file; "<dir>": a
// directory in the file's place).
class TeaHome {
 public:
  // The first file goes to ~/.config/tea/config.yml and the second to ~/Library/Application
  // Support/tea/config.yml; the cases depend on this order to show which one wins. mkdtemp fills
  // in the XXXXXX inside pattern's own buffer.
  TeaHome(std::optional<std::string> first, std::optional<std::string> second) {
    std::string pattern = (fs::temp_directory_path() / "norvo-token-XXXXXX").string();
    root_ = mkdtemp(pattern.data());
    place(root_ / ".config" / "tea" / "config.yml", first);
    place(root_ / "Library" / "Application Support" / "tea" / "config.yml", second);
  }
  ~TeaHome() {
    // The error_code overload keeps a failed cleanup from throwing out of a destructor.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  std::string path() const { return root_.string(); }

 private:
  // "<dir>" makes a directory at the file's own path, so reading it as a file fails. Otherwise the
  // parent directories are made first, because the stream does not create them.
  static void place(const fs::path& file, const std::optional<std::string>& content) {
    if (!content) return;
    if (*content == "<dir>") {
      fs::create_directories(file);
      return;
    }
    fs::create_directories(file.parent_path());
    std::ofstream(file) << *content;
  }
  fs::path root_;
};

std::string logins(std::initializer_list<std::pair<std::string, std::string>> entries) {
  std::string yaml = "preferences:\n  editor: false\nlogins:\n";
  for (const auto& [url, token] : entries) {
    yaml += "  - name: x\n    url: " + url + "\n    token: \"" + token + "\"\n    default: true\n";
  }
  return yaml;
}

TEST(ResolveTokenTest, FromTeaConfiguration) {
  struct Case {
    const char* name;
    std::optional<std::string> first;
    std::optional<std::string> second;
    std::string host;
    std::string token;  // "" when the lookup must fail
  };
  // The first file answers only if it parses, has a logins list and holds a login whose URL host
  // matches. Otherwise the second file is read. A port in the login URL is dropped, but a port in
  // the asked host is not. IPv6 brackets are removed and letter case must match. The first
  // matching login ends the search even when its token is empty.
  const Case cases[] = {
      {"first file", logins({{"https://git.example.com", "one"}}),
       logins({{"https://git.example.com", "two"}}), "git.example.com", "one"},
      {"first file not YAML", "logins: [\n  - url: https://git.example.com\n    token: one",
       logins({{"https://git.example.com", "two"}}), "git.example.com", "two"},
      {"first file of the wrong shape", "logins: git.example.com\n",
       logins({{"https://git.example.com", "two"}}), "git.example.com", "two"},
      {"first file a directory", "<dir>", logins({{"https://git.example.com", "two"}}),
       "git.example.com", "two"},
      {"no match in the first file", logins({{"https://other.example.com", "one"}}),
       logins({{"https://git.example.com", "two"}}), "git.example.com", "two"},
      {"only the second file", std::nullopt, logins({{"http://git.example.com/", "two"}}),
       "git.example.com", "two"},
      {"unparsable URL skipped",
       logins({{"://git.example.com", "bad"}, {"https://git.example.com", "one"}}), std::nullopt,
       "git.example.com", "one"},
      {"port in the login URL", logins({{"https://git.example.com:3000", "one"}}), std::nullopt,
       "git.example.com", "one"},
      {"port in the host", logins({{"https://git.example.com:3000", "one"}}), std::nullopt,
       "git.example.com:3000", ""},
      {"IPv6 literal", logins({{"http://[::1]:3000", "one"}}), std::nullopt, "::1", "one"},
      {"letter case differs", logins({{"https://Git.Example.com", "one"}}),
       logins({{"https://GIT.EXAMPLE.COM", "two"}}), "git.example.com", ""},
      {"URL without //", logins({{"git.example.com", "one"}}), std::nullopt, "git.example.com", ""},
      {"first match has an empty token",
       logins({{"https://git.example.com", ""}, {"https://git.example.com", "later"}}),
       logins({{"https://git.example.com", "two"}}), "git.example.com", ""},
      {"no logins key", "preferences: {}\n", std::nullopt, "git.example.com", ""},
      {"empty file", "", std::nullopt, "git.example.com", ""},
      {"neither file", std::nullopt, std::nullopt, "git.example.com", ""},
  };
  // Clearing FORGEJO_TOKEN for the whole loop makes resolveToken fall through to the tea files.
  ScopedEnv noEnvToken("FORGEJO_TOKEN", std::nullopt);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TeaHome home(c.first, c.second);
    // Declared after home, so HOME is restored before the temporary directory is removed.
    ScopedEnv homeEnv("HOME", home.path());

    // tokenFromTeaConfig signals "nothing found" with an empty string, and resolveToken turns that
    // into kNoToken.
    EXPECT_EQ(tokenFromTeaConfig(c.host), c.token);
    Result<std::string> token = resolveToken(c.host);
    if (c.token.empty()) {
      ASSERT_FALSE(token.has_value());
      EXPECT_EQ(token.error().text(), kNoToken);
    } else {
      ASSERT_TRUE(token.has_value()) << token.error().text();
      EXPECT_EQ(*token, c.token);
    }
  }
}

TEST(ResolveTokenTest, EnvironmentComesFirst) {
  // The first file is broken YAML, so the tea answer here can only come from the second file.
  TeaHome home("logins: [", logins({{"https://git.example.com", "from-tea"}}));
  ScopedEnv homeEnv("HOME", home.path());
  {
    ScopedEnv envToken("FORGEJO_TOKEN", "from-env");
    EXPECT_EQ(resolveToken("git.example.com").value_or("<error>"), "from-env");
    // The environment token is returned even for an empty host; the host only matters to the tea
    // lookup.
    EXPECT_EQ(resolveToken("").value_or("<error>"), "from-env");
  }
  {
    ScopedEnv envToken("FORGEJO_TOKEN", "");  // empty counts as unset
    // The first file fails to parse, so this is the second file's token.
    EXPECT_EQ(resolveToken("git.example.com").value_or("<error>"), "from-tea");
  }
}

TEST(ResolveTokenTest, WithoutHomeNothingIsFound) {
  ScopedEnv noEnvToken("FORGEJO_TOKEN", std::nullopt);
  // Covers both an unset HOME and an empty HOME. Neither leads to any configuration file.
  for (std::optional<std::string> home :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv homeEnv("HOME", home);
    EXPECT_EQ(tokenFromTeaConfig("git.example.com"), "");
    Result<std::string> token = resolveToken("git.example.com");
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error().text(), kNoToken);
  }
}

}  // namespace
}  // namespace norvo::forgejo

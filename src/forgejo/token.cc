#include "src/forgejo/token.h"

#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "src/common/http/url.h"

namespace norvo::forgejo {
namespace {

struct teaLogin {
  std::string URL;
  std::string Token;
};

struct teaConfig {
  std::vector<teaLogin> Logins;
};

// The whole file, or nullopt when it cannot be read (missing, unreadable, a directory).
std::optional<std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  std::string data;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) {
      break;
    }
    data.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

// A scalar read as text; null as empty. Anything else does not fit a string field.
std::optional<std::string> stringField(const YAML::Node& node) {
  if (!node || node.IsNull()) {
    return std::string();
  }
  if (!node.IsScalar()) {
    return std::nullopt;
  }
  return node.as<std::string>();
}

// nullopt when the text is not YAML or its shape does not fit teaConfig; keys other than
// logins/url/token are ignored at every level.
std::optional<teaConfig> decodeTeaConfig(const std::string& text) {
  try {
    YAML::Node root = YAML::Load(text);
    teaConfig config;
    if (!root || root.IsNull()) {
      return config;
    }
    if (!root.IsMap()) {
      return std::nullopt;
    }
    YAML::Node logins = root["logins"];
    if (!logins || logins.IsNull()) {
      return config;
    }
    if (!logins.IsSequence()) {
      return std::nullopt;
    }
    for (const YAML::Node& entry : logins) {
      teaLogin login;
      if (entry && !entry.IsNull()) {
        if (!entry.IsMap()) {
          return std::nullopt;
        }
        std::optional<std::string> url = stringField(entry["url"]);
        std::optional<std::string> token = stringField(entry["token"]);
        if (!url || !token) {
          return std::nullopt;
        }
        login.URL = std::move(*url);
        login.Token = std::move(*token);
      }
      config.Logins.push_back(std::move(login));
    }
    return config;
  } catch (const std::exception&) {
    // yaml-cpp reports syntax and conversion problems by throwing.
    return std::nullopt;
  }
}

std::vector<std::string> teaConfigPaths(const std::string& home) {
  namespace fs = std::filesystem;
  return {(fs::path(home) / ".config" / "tea" / "config.yml").lexically_normal().string(),
          (fs::path(home) / "Library" / "Application Support" / "tea" / "config.yml")
              .lexically_normal()
              .string()};
}

}  // namespace

Result<std::string> resolveToken(std::string_view host) {
  if (const char* env = std::getenv("FORGEJO_TOKEN"); env != nullptr && *env != '\0') {
    return std::string(env);
  }
  std::string token = tokenFromTeaConfig(host);
  if (token.empty()) {
    return fail("no token found; set FORGEJO_TOKEN or configure tea");
  }
  return token;
}

std::string tokenFromTeaConfig(std::string_view host) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return "";
  }
  for (const std::string& path : teaConfigPaths(home)) {
    std::optional<std::string> text = readWholeFile(path);
    if (!text) {
      continue;
    }
    std::optional<teaConfig> config = decodeTeaConfig(*text);
    if (!config) {
      continue;
    }
    for (const teaLogin& login : config->Logins) {
      std::optional<std::string> loginHost = urlHostName(login.URL);
      if (!loginHost) {
        continue;
      }
      // The first login for the host decides, even when its token is empty.
      if (*loginHost == host) {
        return login.Token;
      }
    }
  }
  return "";
}

}  // namespace norvo::forgejo

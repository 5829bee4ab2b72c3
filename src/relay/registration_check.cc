#include "src/relay/registration_check.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "src/common/text.h"
#include "src/relay/target.h"

namespace norvo::relay {
namespace {

bool isRepoPart(std::string_view part) {
  return !part.empty() && part != "." && part != ".." &&
         std::all_of(part.begin(), part.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_' || c == '.';
         });
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

Status checkRepo(std::string_view repo) {
  if (repo.size() > kMaxRepoBytes) {
    return fail(fmt::format("repo must be at most {} bytes", kMaxRepoBytes));
  }
  const std::size_t slash = repo.find('/');
  if (slash == std::string_view::npos || !isRepoPart(repo.substr(0, slash)) ||
      !isRepoPart(repo.substr(slash + 1))) {
    return fail("repo must be in owner/name form");
  }
  return {};
}

Status checkBranch(std::string_view branch) {
  if (branch.size() > kMaxBranchBytes) {
    return fail(fmt::format("branch must be at most {} bytes", kMaxBranchBytes));
  }
  for (char c : branch) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return fail("branch must not contain control characters");
  }
  return {};
}

Result<std::string> normalizeTargetUrl(std::string_view url) {
  if (url.size() > kMaxTargetUrlBytes) {
    return fail(fmt::format("url must be at most {} bytes", kMaxTargetUrlBytes));
  }
  Result<TargetUrl> target = parseTargetUrl(url);
  if (!target) return fail(std::move(target.error()));
  if (url.find('#') != std::string_view::npos) return fail("url must not have a fragment");

  // parseTargetUrl has read the authority already; here only its user information and what
  // follows it are taken over as written.
  const std::size_t authorityStart = url.find("://") + 3;
  const std::size_t authorityEnd = std::min(url.find_first_of("/?", authorityStart), url.size());
  const std::string_view authority = url.substr(authorityStart, authorityEnd - authorityStart);
  const std::size_t at = authority.rfind('@');

  std::string out = target->scheme + "://";
  if (at != std::string_view::npos) out += authority.substr(0, at + 1);
  if (target->host.find(':') != std::string::npos) {
    in6_addr v6{};
    std::array<char, INET6_ADDRSTRLEN> text{};
    if (inet_pton(AF_INET6, target->host.c_str(), &v6) != 1 ||
        inet_ntop(AF_INET6, &v6, text.data(), text.size()) == nullptr) {
      return fail("url must be an absolute http or https URL");
    }
    out += '[';
    out += text.data();
    out += ']';
  } else {
    out += target->host;
  }
  if (target->port != (target->scheme == "https" ? 443 : 80)) {
    out += ':';
    out += std::to_string(target->port);
  }
  out += url.substr(authorityEnd);
  return out;
}

bool hasMediaType(std::string_view contentType, std::string_view mediaType) {
  return equalsIgnoreCase(trimBlanks(contentType.substr(0, contentType.find(';'))), mediaType);
}

}  // namespace norvo::relay

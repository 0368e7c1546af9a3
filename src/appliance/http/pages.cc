/*
 * Builds two HTML pages from embedded templates, and the Content-Security-Policy text that goes
 * with them. On first use a template gets its style and script put in and is cut at its remaining
 * markers into a list of pieces, which stays in memory. Each response then joins those pieces with
 * the nonce and two true/false flags. The page and the policy of one response must be given the
 * same nonce, otherwise the browser refuses the page's style and script. The piece lists are
 * constant once built, so concurrent requests can share them.
 */
#include "appliance/http/pages.h"

#include <vector>

#include "base/crypto.h"
#include "base/error.h"

namespace varnholt::appliance {

namespace web {
extern const std::string_view kDashboardTemplate;
extern const std::string_view kDashboardStyle;
extern const std::string_view kDashboardScript;
extern const std::string_view kConsoleTemplate;
extern const std::string_view kConsoleStyle;
extern const std::string_view kConsoleScript;
}  // namespace web

namespace {

constexpr std::string_view kNonceMarker = "@VARNHOLT_NONCE@";
constexpr std::string_view kStyleMarker = "@VARNHOLT_STYLE@";
constexpr std::string_view kScriptMarker = "@VARNHOLT_SCRIPT@";
constexpr std::string_view kNetworkSupportMarker = "@VARNHOLT_NETWORK_SUPPORT@";
constexpr std::string_view kNetworkConsoleMarker = "@VARNHOLT_NETWORK_CONSOLE@";

// The page cut at its per-response markers once, so a response is a join
// of fixed pieces and three small values.
struct Piece {
  std::string text;
  enum Slot { kNone, kNonce, kNetworkSupport, kNetworkConsole } slot = kNone;
};

// Repeatedly takes the nearest marker at or after `from`. "a@VARNHOLT_NONCE@b" becomes the text
// "a", a kNonce piece and the text "b". A marker at the very start, or two side by side, gives an
// empty text piece, which adds nothing to the join.
std::vector<Piece> cut(std::string page) {
  std::vector<Piece> pieces;
  const std::pair<std::string_view, Piece::Slot> markers[] = {
      {kNonceMarker, Piece::kNonce},
      {kNetworkSupportMarker, Piece::kNetworkSupport},
      {kNetworkConsoleMarker, Piece::kNetworkConsole}};
  size_t from = 0;
  for (;;) {
    size_t best = std::string::npos;
    const std::pair<std::string_view, Piece::Slot>* found = nullptr;
    for (const auto& marker : markers) {
      size_t at = page.find(marker.first, from);
      // npos is the largest size_t, so a marker that is not found cannot win here, and `found`
      // stays null once none is left.
      if (at < best) {
        best = at;
        found = &marker;
      }
    }
    if (!found) {
      pieces.push_back({page.substr(from), Piece::kNone});
      return pieces;
    }
    pieces.push_back({page.substr(from, best - from), Piece::kNone});
    pieces.push_back({std::string(), found->second});
    from = best + found->first.size();
  }
}

// Style and script go into the template before the cut; their own text
// never holds a marker of the template, and a script's markers are cut with
// the rest.
std::vector<Piece> assemble(std::string_view name, std::string_view page_template,
                            std::string_view style, std::string_view script) {
  std::string page(page_template);
  size_t at = page.find(kStyleMarker);
  if (at == std::string::npos) throw Error(std::string(name) + " template is incomplete");
  page.replace(at, kStyleMarker.size(), style);
  at = page.find(kScriptMarker);
  if (at == std::string::npos) throw Error(std::string(name) + " template is incomplete");
  page.replace(at, kScriptMarker.size(), script);
  return cut(std::move(page));
}

const std::vector<Piece>& dashboard_pieces() {
  // Built by the first call. If assemble throws, the static stays uninitialised and the next call
  // tries again.
  static const std::vector<Piece> pieces =
      assemble("dashboard", web::kDashboardTemplate, web::kDashboardStyle, web::kDashboardScript);
  return pieces;
}

const std::vector<Piece>& console_pieces() {
  static const std::vector<Piece> pieces =
      assemble("console", web::kConsoleTemplate, web::kConsoleStyle, web::kConsoleScript);
  return pieces;
}

std::string render(const std::vector<Piece>& pieces, std::string_view nonce, bool network_console,
                   bool network_support) {
  std::string out;
  size_t size = 0;
  // Counts a nonce for every piece, text pieces included, so with a 32-character nonce the join
  // fits the reserved space.
  for (const Piece& piece : pieces) size += piece.text.size() + nonce.size();
  out.reserve(size);
  for (const Piece& piece : pieces) {
    switch (piece.slot) {
      case Piece::kNone:
        out += piece.text;
        break;
      case Piece::kNonce:
        out += nonce;
        break;
      case Piece::kNetworkSupport:
        out += network_support ? "true" : "false";
        break;
      case Piece::kNetworkConsole:
        out += network_console ? "true" : "false";
        break;
    }
  }
  return out;
}

}  // namespace

std::string page_nonce() {
  // 24 bytes are 192 bits, exactly 32 characters of 6 bits each, so no padding arises.
  return base64url_encode(random_bytes(24));
}

std::string page_security_policy(std::string_view nonce) {
  const std::string source = "'nonce-" + std::string(nonce) + "'";
  return "default-src 'none'; style-src " + source + "; script-src " + source +
         "; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'";
}

std::string dashboard_html(std::string_view nonce, bool network_console, bool network_support) {
  return render(dashboard_pieces(), nonce, network_console, network_support);
}

std::string console_html(std::string_view nonce) {
  // The console has no switches: its markers are the nonce's alone.
  return render(console_pieces(), nonce, false, false);
}

}  // namespace varnholt::appliance

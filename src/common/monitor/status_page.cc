/*
 * Builds the status page as one HTML document and answers it over HTTP. servePage takes a fresh
 * nonce from newNonce and puts it both into the Content-Security-Policy header, through
 * contentSecurityPolicy, and onto the page's one style element and one script element, through
 * renderPage, so only those inline blocks run. renderPage joins the shared style sheet and the
 * shared helpers, which define the global N, with the service's own markup and script. escapeHtml
 * escapes the title, meta pairs and nonce on the way. Nothing is shared between calls.
 */
#include "src/common/monitor/status_page.h"

#include <array>
#include <cstdint>
#include <random>

namespace norvo::status {
namespace {

// Light by default, dark when the system prefers it; tables scroll sideways on narrow screens
// instead of squeezing their columns.
constexpr std::string_view kStyle = R"CSS(
:root { color-scheme: light dark; --bg: #f7f7f5; --fg: #1d1d1b; --muted: #6b6b66; --card: #fff;
  --line: #e2e2dc; --link: #0b5cad; --busy: #b45309; --free: #15803d; --bad: #b91c1c;
  --busy-bg: #fef3c7; --free-bg: #dcfce7; --bad-bg: #fee2e2; }
@media (prefers-color-scheme: dark) {
  :root { --bg: #15171a; --fg: #e6e6e3; --muted: #9a9a94; --card: #1e2125; --line: #30343a;
    --link: #7cb7ff; --busy: #fbbf24; --free: #4ade80; --bad: #f87171;
    --busy-bg: #3b2f10; --free-bg: #12301d; --bad-bg: #3a1616; }
}
* { box-sizing: border-box; }
body { margin: 0; background: var(--bg); color: var(--fg);
  font: 15px/1.45 system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; }
header { display: flex; flex-wrap: wrap; align-items: baseline; gap: .25rem 1rem;
  padding: .9rem 1rem .6rem; border-bottom: 1px solid var(--line); }
h1 { font-size: 1.2rem; margin: 0; }
h2 { font-size: 1rem; margin: 0 0 .5rem; }
#state { color: var(--muted); font-size: .85rem; }
#state.bad { color: var(--bad); }
main { padding: .75rem 1rem 2rem; max-width: 72rem; }
section { background: var(--card); border: 1px solid var(--line); border-radius: 8px;
  padding: .75rem; margin: 0 0 1rem; }
.scroll { overflow-x: auto; }
table { border-collapse: collapse; width: 100%; font-size: .9rem; }
th, td { text-align: left; padding: .35rem .5rem; border-bottom: 1px solid var(--line);
  vertical-align: top; }
th { color: var(--muted); font-weight: 600; white-space: nowrap; }
td { overflow-wrap: anywhere; }
td.nowrap { white-space: nowrap; }
td.empty { color: var(--muted); font-style: italic; }
a { color: var(--link); }
.badge { display: inline-block; padding: 0 .45rem; border-radius: 999px; font-size: .8rem;
  font-weight: 600; white-space: nowrap; }
.busy { color: var(--busy); background: var(--busy-bg); }
.free { color: var(--free); background: var(--free-bg); }
.bad { color: var(--bad); background: var(--bad-bg); }
.plain { color: var(--muted); border: 1px solid var(--line); }
.detail { display: block; color: var(--muted); font-size: .8rem; }
code { font: .85rem ui-monospace, SFMono-Regular, Menlo, monospace; }
/* On a phone each row becomes a small card: one line per cell, its column's name before it. */
@media (max-width: 40rem) { body { font-size: 14px; } main { padding: .5rem; }
  section { padding: .5rem; }
  table, tbody, tr, td { display: block; width: 100%; }
  thead { display: none; }
  tr { border-bottom: 1px solid var(--line); padding: .35rem 0; }
  td { border: 0; padding: .1rem .25rem; display: flex; flex-wrap: wrap; gap: 0 .5rem; }
  td:empty { display: none; }
  td::before { content: attr(data-label); color: var(--muted); flex: 0 0 6.5rem;
    font-size: .8rem; padding-top: .1rem; }
  td.nowrap { white-space: normal; } }
)CSS";

// Shared helpers, as the global N. Every value from a JSON answer goes into the document through
// textContent (el, row) or through a link whose address is checked to be http(s) (link).
constexpr std::string_view kHelpers = R"JS(
'use strict';
const N = (() => {
  const meta = (name) => {
    const m = document.querySelector('meta[name="' + name + '"]');
    return m ? m.getAttribute('content') || '' : '';
  };
  const el = (tag, text, cls) => {
    const e = document.createElement(tag);
    if (text !== undefined && text !== null) e.textContent = String(text);
    if (cls) e.className = cls;
    return e;
  };
  const cell = (content, cls) => {
    const td = el('td', null, cls);
    if (content instanceof Node) td.append(content);
    else if (content !== undefined && content !== null) td.textContent = String(content);
    return td;
  };
  const row = (cells) => {
    const tr = el('tr');
    for (const c of cells) tr.append(c instanceof HTMLTableCellElement ? c : cell(c));
    return tr;
  };
  // Replaces the rows; each cell is labelled with its column's heading for the phone layout.
  const fill = (tbody, rows, emptyText) => {
    const table = tbody.closest('table');
    const labels = table ? Array.from(table.querySelectorAll('thead th'), (th) => th.textContent)
                         : [];
    for (const tr of rows) {
      Array.from(tr.cells).forEach((td, i) => { td.dataset.label = labels[i] || ''; });
    }
    if (rows.length) { tbody.replaceChildren(...rows); return; }
    const td = el('td', emptyText, 'empty');
    td.colSpan = 99;
    const tr = el('tr');
    tr.append(td);
    tbody.replaceChildren(tr);
  };
  const frag = (...parts) => {
    const f = document.createDocumentFragment();
    for (const p of parts) if (p !== null && p !== undefined && p !== '') f.append(p);
    return f;
  };
  // {status, data}: data is the decoded body of a 200 answer, null otherwise.
  const getJSON = async (path) => {
    const ctl = new AbortController();
    const timer = setTimeout(() => ctl.abort(), 8000);
    try {
      const r = await fetch(path, {cache: 'no-store', signal: ctl.signal,
                                   headers: {Accept: 'application/json'}});
      if (r.status !== 200) return {status: r.status, data: null};
      return {status: 200, data: await r.json()};
    } finally { clearTimeout(timer); }
  };
  const duration = (ms) => {
    let s = Math.max(0, Math.floor(ms / 1000));
    const d = Math.floor(s / 86400); s %= 86400;
    const h = Math.floor(s / 3600); s %= 3600;
    const m = Math.floor(s / 60); s %= 60;
    if (d) return d + 'd ' + h + 'h';
    if (h) return h + 'h ' + m + 'm';
    if (m) return m + 'm ' + s + 's';
    return s + 's';
  };
  const isZeroTime = (t) => typeof t !== 'string' || t.startsWith('0001-01-01');
  const clock = (t) => {
    const d = new Date(t);
    if (isNaN(d)) return '';
    const hms = d.toLocaleTimeString([], {hour12: false});
    return d.toDateString() === new Date().toDateString()
        ? hms : d.toLocaleDateString() + ' ' + hms;
  };
  // The address without trailing slashes when it is an http(s) URL, '' otherwise.
  const httpBase = (u) => /^https?:\/\/[^\s"'<>\\]+$/i.test(u || '') ? u.replace(/\/+$/, '') : '';
  // "owner/name" when both parts are plain names (no "." or ".." segments), '' otherwise.
  const repoPath = (repo) => {
    const m = /^([A-Za-z0-9_.-]+)\/([A-Za-z0-9_.-]+)$/.exec(typeof repo === 'string' ? repo : '');
    if (!m || /^\.+$/.test(m[1]) || /^\.+$/.test(m[2])) return '';
    return m[1] + '/' + m[2];
  };
  const link = (href, text) => {
    if (!/^https?:\/\//i.test(href)) return el('span', text);
    const a = el('a', text);
    a.href = href;
    a.rel = 'noopener noreferrer';
    return a;
  };
  const setState = (text, bad) => {
    const s = document.getElementById('state');
    s.textContent = text;
    s.className = bad ? 'bad' : '';
  };
  // Runs fn now and again ms after each run ends, so slow answers never pile up.
  const poll = (fn, ms) => {
    const tick = async () => {
      try {
        await fn();
        setState('updated ' + new Date().toLocaleTimeString([], {hour12: false}), false);
      } catch (e) {
        setState('update failed: ' + (e && e.message ? e.message : e), true);
      }
      setTimeout(tick, ms);
    };
    tick();
  };
  return {meta, el, cell, row, fill, frag, getJSON, duration, isZeroTime, clock, httpBase,
          repoPath, link, setState, poll};
})();
)JS";

}  // namespace

// Works in a single pass, each character replaced at most once, so text that is already escaped is
// escaped again: "&lt;" becomes "&amp;lt;", and "a<b" becomes "a&lt;b".
std::string escapeHtml(std::string_view text) {
  std::string out;
  // The output is at least as long as the input, so this reservation is a lower bound; a character
  // that is replaced only makes the string grow.
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      // Every other byte is copied as it is, including the bytes of multi-byte UTF-8 sequences, so
      // non-ASCII text passes through unchanged.
      default: out.push_back(c);
    }
  }
  return out;
}

// The result depends only on spec and nonce. The nonce must be the same one given to
// contentSecurityPolicy for the same answer, or the browser refuses both the style and the script.
std::string renderPage(const PageSpec& spec, std::string_view nonce) {
  const std::string n = escapeHtml(nonce);
  std::string out;
  // The extra 1024 bytes cover the fixed markup and the escaped title and meta pairs; a longer
  // page only makes the string reallocate.
  out.reserve(kStyle.size() + kHelpers.size() + spec.bodyHtml.size() + spec.script.size() + 1024);
  out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  out += "<meta name=\"referrer\" content=\"no-referrer\">\n";
  // Each pair becomes a meta element in the head, where the helpers' N.meta(name) reads its
  // content back; for a name that appears twice, querySelector finds the first one.
  for (const auto& [name, content] : spec.meta) {
    out += "<meta name=\"" + escapeHtml(name) + "\" content=\"" + escapeHtml(content) + "\">\n";
  }
  out += "<title>" + escapeHtml(spec.title) + "</title>\n";
  out += "<style nonce=\"" + n + "\">" + std::string(kStyle) + "</style>\n</head>\n<body>\n";
  // The span with id "state" is the element that N.setState rewrites after each poll; it reads
  // "loading" until the first poll ends.
  out += "<header><h1>" + escapeHtml(spec.title) + "</h1><span id=\"state\">loading\u2026</span>";
  // bodyHtml is inserted without escaping, since it is markup: its empty tables are the ones the
  // script fills through N.fill.
  out += "</header>\n<main>\n" + spec.bodyHtml + "\n</main>\n";
  // The helpers come first in the same element, so N is defined by the time the service's script
  // runs.
  out += "<script nonce=\"" + n + "\">" + std::string(kHelpers) + spec.script + "</script>\n";
  out += "</body>\n</html>\n";
  return out;
}

// The nonce goes in raw here, while renderPage escapes it. The two agree because newNonce's
// alphabet holds no character that escapeHtml changes.
std::string contentSecurityPolicy(std::string_view nonce) {
  const std::string n(nonce);
  // connect-src 'self' is what lets N.getJSON fetch the service's own endpoints; default-src
  // 'none' blocks every other kind of resource that no directive names.
  return "default-src 'none'; script-src 'nonce-" + n + "'; style-src 'nonce-" + n +
         "'; connect-src 'self'; img-src 'self'; base-uri 'none'; form-action 'none'; "
         "frame-ancestors 'none'";
}

// Returns 24 characters: 18 bytes in base64, with no padding since 18 is a multiple of 3.
std::string newNonce() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // random_device reads the system's random source; a fresh one per call keeps this free of
  // shared state.
  std::random_device device;
  std::array<std::uint8_t, 18> bytes{};  // 18 bytes: base64 without padding, at least 16 random
  // Each device() call supplies four bytes, lowest byte first. For 18 bytes the loop makes five
  // calls (i = 0, 4, 8, 12, 16), and the inner bound keeps only the first two bytes of the last
  // word.
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    std::uint32_t word = device();
    for (std::size_t j = 0; j < 4 && i + j < bytes.size(); ++j) {
      bytes[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
    }
  }
  std::string out;
  // Turns each group of three bytes into four 6-bit indexes. For example, the bytes 0x00 0x00 0x01
  // give v = 1 and the characters "AAAB".
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // The uint8_t values are promoted to int before they are shifted, so the 16-bit shift cannot
    // overflow.
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  return out;
}

// A non-GET request is refused before any nonce is drawn. Each GET gets a new nonce and a freshly
// rendered page.
http::Response servePage(const PageSpec& spec, const http::Request& request) {
  if (request.method != "GET") return http::Response::plainError(405, "method not allowed");
  // A single value feeds both the header and the page, which keeps the two matching.
  const std::string nonce = newNonce();
  http::Response response;
  // no-store keeps a page from being reused from a cache together with a policy that names a
  // different nonce. nosniff keeps the browser from guessing a different type, and DENY stops the
  // page from being framed.
  response.headers = {
      {"Content-Type", "text/html; charset=utf-8"},
      {"Content-Security-Policy", contentSecurityPolicy(nonce)},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},
      {"Cache-Control", "no-store"},
  };
  response.body = renderPage(spec, nonce);
  return response;
}

}  // namespace norvo::status

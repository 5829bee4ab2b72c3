/*
 * Builds the dispatcher's status page as a status::PageSpec: a fixed HTML body with three tables,
 * a browser script, and one meta entry that carries the Forgejo base URL for the script to read.
 * The script asks /events, /slots and /queue together every 3000 ms. It fills the events table
 * first, so the server-clock skew recorded there is current when the slots table works out how
 * long each busy slot has been assigned. The queue section shows only on a 200 answer. The script
 * throws only after drawing, when /slots or /events did not answer 200, so partial data still
 * appears.
 */
#include "src/dispatcher/status_page.h"

#include <string_view>

namespace norvo::dispatcher {
namespace {

// The element ids here (slots, queue, events, slot-count, queue-section) are the ones the script
// looks up, so renaming one here alone leaves a table empty. The queue header row starts empty
// because its columns come from the entries' member names, and the queue section starts hidden
// until /queue answers 200.
constexpr std::string_view kBody = R"HTML(
<section id="slots-section"><h2>Slots <span id="slot-count" class="badge plain"></span></h2>
<div class="scroll"><table id="slots"><thead><tr><th>Slot</th><th>Status</th><th>Issue</th>
<th>Assigned for</th><th>URL</th></tr></thead><tbody></tbody></table></div></section>
<section id="queue-section" hidden><h2>Queue</h2>
<div class="scroll"><table id="queue"><thead><tr></tr></thead><tbody></tbody></table></div>
</section>
<section id="events-section"><h2>Recent events</h2>
<div class="scroll"><table id="events"><thead><tr><th>Time</th><th>Kind</th><th>Issue</th>
<th>User</th><th>Command</th><th>Outcome</th></tr></thead><tbody></tbody></table></div>
</section>
)HTML";

// issueRef appends "#n" only for a nonzero safe integer and calls N.link only when there is a
// base, a repository path and a positive number; otherwise it returns plain text. For example,
// repo "a/b" with issue 0 gives "a/b". outcomeCell adds " to slot X" for dispatched and follow_up,
// and " (slot X)" for any other outcome that names a slot. showQueue takes an array, or the first
// array member of an object. Its columns are the union of member names in first-seen order, nested
// values are written as JSON text, and a non-object entry fills a single cell.
constexpr std::string_view kScript = R"JS(
const forge = N.httpBase(N.meta('norvo-forgejo-url'));
let skew = 0;  // server clock minus this browser's clock, from /events

const issueRef = (repo, issue) => {
  const number = Number.isSafeInteger(issue) && issue !== 0 ? issue : 0;
  const text = (typeof repo === 'string' ? repo : '') + (number ? '#' + number : '');
  const path = N.repoPath(repo);
  if (forge && path && number > 0) {
    return N.link(forge + '/' + path + '/issues/' + number, text);
  }
  return text;
};

// Display text and badge class per outcome; anything else is shown as sent, unstyled.
const OUTCOMES = {
  dispatched: ['dispatched', 'busy'], follow_up: ['follow-up', 'busy'], queued: ['queued', 'plain'],
  no_slot: ['no slot', 'bad'], stopped: ['stopped', 'free'], refused: ['refused', 'bad'],
  ignored: ['ignored', 'plain'], comment_failed: ['comment failed', 'bad'],
};
const outcomeCell = (e) => {
  const known = Object.prototype.hasOwnProperty.call(OUTCOMES, e.outcome) ? OUTCOMES[e.outcome]
                                                                           : [e.outcome, 'plain'];
  let text = known[0];
  if (e.slot && (e.outcome === 'dispatched' || e.outcome === 'follow_up')) {
    text += ' to slot ' + e.slot;
  } else if (e.slot) {
    text += ' (slot ' + e.slot + ')';
  }
  const td = N.cell(N.el('span', text, 'badge ' + known[1]));
  if (e.detail) td.append(N.el('span', e.detail, 'detail'));
  return td;
};

const showSlots = (slots) => {
  const names = Object.keys(slots || {}).sort();
  let busy = 0;
  const rows = names.map((name) => {
    const s = slots[name] || {};
    const isBusy = s.status === 'busy';
    if (isBusy) busy++;
    const since = isBusy && !N.isZeroTime(s.assigned_at)
        ? N.duration(Date.now() + skew - new Date(s.assigned_at).getTime()) : '';
    const url = s.Config && typeof s.Config.URL === 'string' ? s.Config.URL : '';
    return N.row([N.cell(name, 'nowrap'), N.cell(N.el('span', s.status, 'badge ' +
                  (isBusy ? 'busy' : 'free'))), N.cell(isBusy ? issueRef(s.assigned_repo,
                  s.assigned_issue) : ''), N.cell(since, 'nowrap'), N.cell(N.el('code', url))]);
  });
  N.fill(document.querySelector('#slots tbody'), rows, 'no slots');
  document.getElementById('slot-count').textContent = busy + ' of ' + names.length + ' busy';
};

const showEvents = (answer) => {
  if (answer && typeof answer.now === 'string') {
    const now = new Date(answer.now).getTime();
    if (!isNaN(now)) skew = now - Date.now();
  }
  const events = answer && Array.isArray(answer.events) ? answer.events : [];
  const rows = events.map((e) => N.row([
    N.cell(N.clock(e.time), 'nowrap'), N.cell(e.kind, 'nowrap'),
    N.cell(issueRef(e.repo, e.issue), 'nowrap'),
    N.cell(e.user), N.cell(e.command ? N.el('code', e.command) : ''), outcomeCell(e)]));
  N.fill(document.querySelector('#events tbody'), rows, 'no events yet');
};

// The queue is shown only by a dispatcher that has one (GET /queue answers 200). Its entries
// are listed generically: one column per member name, values as text.
const showQueue = (answer) => {
  const section = document.getElementById('queue-section');
  if (answer.status !== 200) { section.hidden = true; return; }
  section.hidden = false;
  let items = answer.data;
  if (items && !Array.isArray(items) && typeof items === 'object') {
    items = Object.values(items).find(Array.isArray) || [];
  }
  if (!Array.isArray(items)) items = [];
  const columns = [];
  for (const item of items) {
    if (item && typeof item === 'object') {
      for (const k of Object.keys(item)) if (!columns.includes(k)) columns.push(k);
    }
  }
  const head = document.querySelector('#queue thead tr');
  head.replaceChildren(...columns.map((c) => N.el('th', c)));
  const text = (v) => v === null || v === undefined ? ''
                    : typeof v === 'object' ? JSON.stringify(v) : String(v);
  const rows = items.map((item) => item && typeof item === 'object'
      ? N.row(columns.map((c) => N.cell(text(item[c])))) : N.row([N.cell(text(item))]));
  N.fill(document.querySelector('#queue tbody'), rows, 'queue is empty');
};

N.poll(async () => {
  const [events, slots, queue] = await Promise.all(
      [N.getJSON('events'), N.getJSON('slots'), N.getJSON('queue')]);
  showEvents(events.data);
  showSlots(slots.data);
  showQueue(queue);
  if (slots.status !== 200 || events.status !== 200) {
    throw new Error('slots answered ' + slots.status + ', events ' + events.status);
  }
}, 3000);
)JS";

}  // namespace

// Copies both constant strings into a new spec on each call; forgejoURL goes into the meta entry
// unchecked, under the name the script reads.
status::PageSpec dispatcherStatusPage(const std::string& forgejoURL) {
  return status::PageSpec{
      .title = "norvo dispatcher",
      .meta = {{"norvo-forgejo-url", forgejoURL}},
      .bodyHtml = std::string(kBody),
      .script = std::string(kScript),
  };
}

}  // namespace norvo::dispatcher

/*
 * Supplies the relay's status page as a PageSpec: a fixed HTML body with three empty tables and a
 * browser script that fills them. The script asks the events, targets and registrations paths
 * together every 3000 ms and renders what each answer holds. Only then does it throw an error
 * naming every path that answered other than 200, so the tables are still redrawn from whatever
 * did come back.
 */
#include "src/relay/status_page.h"

#include <string>
#include <string_view>

namespace norvo::relay {
namespace {

// The ids here (targets, registrations, webhooks, queued-count, registration-count, refused) are
// the ones the script looks up, so renaming one means changing kScript as well. Each tbody starts
// empty, and the refused badge starts hidden until an answer reports refusals.
constexpr std::string_view kBody = R"HTML(
<section id="targets-section"><h2>Targets <span id="queued-count" class="badge plain"></span></h2>
<div class="scroll"><table id="targets"><thead><tr><th>URL</th><th>Queued</th>
<th>Oldest waiting</th><th>Last attempt</th><th>Last result</th></tr></thead><tbody></tbody>
</table></div></section>
<section id="registrations-section"><h2>Registrations
<span id="registration-count" class="badge plain"></span></h2>
<div class="scroll"><table id="registrations"><thead><tr><th>Repository</th><th>Issue</th>
<th>Branch</th><th>URL</th></tr></thead><tbody></tbody></table></div></section>
<section id="webhooks-section"><h2>Recent webhooks
<span id="refused" class="badge bad" hidden></span></h2>
<div class="scroll"><table id="webhooks"><thead><tr><th>Time</th><th>Event</th><th>Issue</th>
<th>User</th><th>Delivery</th><th>Result</th></tr></thead><tbody></tbody></table></div>
</section>
)HTML";

constexpr std::string_view kScript = R"JS(
let skew = 0;  // server clock minus this browser's clock, from /events and /targets

const learnSkew = (answer) => {
  if (answer && typeof answer.now === 'string') {
    const now = new Date(answer.now).getTime();
    if (!isNaN(now)) skew = now - Date.now();
  }
};
const age = (t) => N.isZeroTime(t) || !t ? '' : N.duration(Date.now() + skew - new Date(t).getTime());
// A URL without its user information, which may hold a password.
const shownUrl = (u) => typeof u === 'string' ? u.replace(/^([a-z][a-z0-9+.-]*:\/\/)[^\/?#]*@/i, '$1')
                                              : '';
const issueText = (repo, issue) => (typeof repo === 'string' ? repo : '') +
    (Number.isSafeInteger(issue) && issue !== 0 ? '#' + issue : '');
const any = (text) => text ? text : N.el('span', 'any', 'detail');

const resultBadge = (text) => {
  if (!text) return N.el('span', 'not tried yet', 'badge plain');
  const cls = text === 'delivered' ? 'free' : text.startsWith('dropped') ? 'bad' : 'busy';
  return N.el('span', text, 'badge ' + cls);
};

// The last result, and since when the URL has failed when it has.
const failingCell = (t) => {
  const td = N.cell(resultBadge(t.last_result));
  if (t.failing_since && !N.isZeroTime(t.failing_since)) {
    td.append(N.el('span', 'failing since ' + N.clock(t.failing_since) + ' (' +
                   age(t.failing_since) + ')', 'detail'));
  }
  return td;
};

const showTargets = (answer) => {
  learnSkew(answer);
  const targets = answer && Array.isArray(answer.targets) ? answer.targets : [];
  let queued = 0;
  const rows = targets.map((t) => {
    const n = Number.isSafeInteger(t.queued) ? t.queued : 0;
    queued += n;
    return N.row([N.cell(N.el('code', shownUrl(t.url))), N.cell(n, 'nowrap'),
                  N.cell(n ? age(t.oldest_queued_at) : '', 'nowrap'),
                  N.cell(t.last_attempt_at ? N.clock(t.last_attempt_at) : '', 'nowrap'),
                  N.cell(failingCell(t))]);
  });
  N.fill(document.querySelector('#targets tbody'), rows, 'nothing delivered or queued yet');
  document.getElementById('queued-count').textContent = queued + ' queued';
};

const showRegistrations = (list) => {
  const all = Array.isArray(list) ? list : [];
  const rows = all.map((r) => N.row([
    N.cell(r.repo, 'nowrap'),
    N.cell(any(Number.isSafeInteger(r.issue) && r.issue !== 0 ? '#' + r.issue : '')),
    N.cell(any(typeof r.branch === 'string' ? r.branch : '')),
    N.cell(N.el('code', shownUrl(r.url)))]));
  N.fill(document.querySelector('#registrations tbody'), rows, 'no registrations');
  document.getElementById('registration-count').textContent = String(all.length);
};

// Display text and badge class per result; anything else is shown as sent, unstyled.
const RESULTS = {
  accepted: ['accepted', 'free'], duplicate: ['duplicate', 'plain'],
  ignored: ['not forwarded', 'plain'], invalid_payload: ['invalid payload', 'bad'],
  error: ['not stored', 'bad'],
};
const STATES = {queued: 'plain', retrying: 'busy', delivered: 'free', dropped: 'bad'};
const resultCell = (w) => {
  const known = Object.prototype.hasOwnProperty.call(RESULTS, w.result) ? RESULTS[w.result]
                                                                         : [w.result, 'plain'];
  const td = N.cell(N.el('span', known[0], 'badge ' + known[1]));
  if (w.detail) td.append(N.el('span', w.detail, 'detail'));
  const targets = Array.isArray(w.targets) ? w.targets : [];
  if (w.result === 'accepted' && !targets.length) {
    td.append(N.el('span', 'no registration matched', 'detail'));
  }
  for (const t of targets) {
    const line = N.el('span', null, 'detail');
    const cls = Object.prototype.hasOwnProperty.call(STATES, t.state) ? STATES[t.state] : 'plain';
    line.append(N.el('span', t.state, 'badge ' + cls), ' ', N.el('code', shownUrl(t.url)));
    if (t.detail) line.append(' ', t.detail);
    td.append(line);
  }
  return td;
};

const showWebhooks = (answer) => {
  learnSkew(answer);
  const hooks = answer && Array.isArray(answer.webhooks) ? answer.webhooks : [];
  const rows = hooks.map((w) => N.row([
    N.cell(N.clock(w.time), 'nowrap'), N.cell(w.event, 'nowrap'),
    N.cell(issueText(w.repo, w.issue), 'nowrap'), N.cell(w.user),
    N.cell(w.delivery ? N.el('code', w.delivery) : ''), resultCell(w)]));
  N.fill(document.querySelector('#webhooks tbody'), rows, 'no webhooks yet');
  const refused = document.getElementById('refused');
  const n = answer && Number.isSafeInteger(answer.refused) ? answer.refused : 0;
  refused.hidden = n === 0;
  refused.textContent = n ? n + ' refused unsigned, last ' + N.clock(answer.last_refused) : '';
};

N.poll(async () => {
  const [events, targets, registrations] = await Promise.all(
      [N.getJSON('events'), N.getJSON('targets'), N.getJSON('registrations')]);
  showWebhooks(events.data);
  showTargets(targets.data);
  showRegistrations(registrations.data);
  const failed = [['events', events], ['targets', targets], ['registrations', registrations]]
      .filter(([, a]) => a.status !== 200).map(([name, a]) => name + ' answered ' + a.status);
  if (failed.length) throw new Error(failed.join(', '));
}, 3000);
)JS";

}  // namespace

// Builds a fresh PageSpec on every call, with no meta entries; the body and script are copied out
// of the constant views.
status::PageSpec relayStatusPage() {
  return status::PageSpec{
      .title = "norvo relay",
      .meta = {},
      .bodyHtml = std::string(kBody),
      .script = std::string(kScript),
  };
}

}  // namespace norvo::relay

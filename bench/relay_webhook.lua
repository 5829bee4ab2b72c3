-- wrk script for bench/relay.sh: POSTs one fixed, signed Forgejo issue_comment webhook with a
-- fresh delivery id per request (so every request is new work for the relay, not a duplicate).
-- BODY_FILE names the payload, SIGNATURE is its HMAC-SHA256 under the relay's secret.
local counter = 1

function setup(thread)
  thread:set("id", counter)
  counter = counter + 1
end

function init(args)
  local file = assert(io.open(os.getenv("BODY_FILE"), "rb"))
  body = file:read("*a")
  file:close()
  signature = os.getenv("SIGNATURE")
  sent = 0
end

function request()
  sent = sent + 1
  return wrk.format("POST", "/webhook", {
    ["Content-Type"] = "application/json",
    ["X-Forgejo-Event"] = "issue_comment",
    ["X-Forgejo-Signature"] = signature,
    ["X-Forgejo-Delivery"] = string.format("bench-%d-%d", id, sent),
  }, body)
end

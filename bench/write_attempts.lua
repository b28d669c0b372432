-- wrk script: POST /v1/write-attempts with a realistic mix of agent tool calls, one body after
-- another on each connection. done() prints one JSON line that bench/run.sh reads.

local function diff_of(bytes)
  local lines = { "--- a/src/service.py", "+++ b/src/service.py", "@@ -1,40 +1,40 @@" }
  local size = 60
  local i = 0
  while size < bytes do
    i = i + 1
    local line = string.format("-    total = compute_total(items, %d)\n+    total = compute_total(items, %d) + fee", i, i + 1)
    lines[#lines + 1] = line
    size = size + #line + 1
  end
  return table.concat(lines, "\n")
end

local function json_string(s)
  s = s:gsub('\\', '\\\\'):gsub('"', '\\"'):gsub('\n', '\\n')
  return '"' .. s .. '"'
end

-- With QUOR_BENCH_HEAD_SHA set, every call names the commit it was made on, so each decision
-- is published as a check run on that commit.
local head_sha = os.getenv("QUOR_BENCH_HEAD_SHA")

local function hook(operation, arguments)
  if head_sha then
    arguments = arguments:sub(1, -2) .. ',"head_sha":"' .. head_sha .. '"}'
  end
  return '{"origin":"cursor_hook","actor_id":"cursor-agent","operation":"' .. operation ..
      '","payload":{"repo":"acme/app","arguments":' .. arguments .. '}}'
end

local bodies = {
  hook("read_file", '{"path":"src/service.py"}'),
  hook("edit", '{"path":"src/service.py","diff":' .. json_string(diff_of(500)) .. '}'),
  hook("edit", '{"path":"src/billing/fees.py","diff":' .. json_string(diff_of(2000)) .. '}'),
  hook("edit", '{"path":"docs/guide.md","diff":' .. json_string(diff_of(4000)) .. '}'),
  hook("edit", '{"path":".github/workflows/ci.yml","diff":' ..
      json_string("+      - run: make deploy\n+        env:\n+          TOKEN: ${{ secrets.DEPLOY }}") .. '}'),
  hook("write", '{"path":"config/settings.py","content":' ..
      json_string("AWS_ACCESS_KEY_ID = \"AKIAIOSFODNN7EXAMPLE\"\nREGION = \"eu-west-1\"\n") .. '}'),
  hook("bash", '{"command":"pytest -q tests/test_service.py"}'),
  hook("bash", '{"command":"rm -rf build/ && make"}'),
}

-- With `-- --bodies FILE` after the URL, writes the mix to FILE, a body a line, and ends: the
-- same mix for a client of another kind (bench/decision_cost.sh).
init = function(args)
  if args[1] == "--bodies" then
    local out = assert(io.open(args[2], "w"))
    for _, body in ipairs(bodies) do out:write(body, "\n") end
    out:close()
    os.exit(0)
  end
end

local counter = 0
local non_200 = 0

request = function()
  counter = counter + 1
  local body = bodies[(counter % #bodies) + 1]
  return wrk.format("POST", nil, { ["Content-Type"] = "application/json" }, body)
end

response = function(status, headers, body)
  if status ~= 200 then non_200 = non_200 + 1 end
end

done = function(summary, latency, requests)
  io.write(string.format(
    '{"requests":%d,"duration_us":%d,"errors":%d,"p50_us":%d,"p99_us":%d,"max_us":%d}\n',
    summary.requests, summary.duration,
    summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.status +
      summary.errors.timeout,
    latency:percentile(50), latency:percentile(99), latency.max))
end

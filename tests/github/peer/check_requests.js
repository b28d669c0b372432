#!/usr/bin/env node
// Holds every request that the GitHub fake recorded during the GitHub tests against GitHub's
// published REST description (@octokit/openapi, pinned in package-lock.json): each request
// must name a documented method and path template, use only documented query parameters, and
// send a JSON body whose members (at every level the description lists them) are documented
// and include the required ones.
//
// Usage: node check_requests.js REQUEST_LOG
// Exit status: 0 all requests conform; 1 some do not, the log is empty or unreadable, or the
// description is missing under CI (CI set and not "0"/"false"); 77 the description is not
// installed outside CI (the test is then reported as skipped).
"use strict";

const fs = require("fs");
const path = require("path");

const kDescription = path.join(__dirname, "node_modules", "@octokit", "openapi", "generated",
                               "api.github.com.deref.json");
const kMethods = ["get", "post", "put", "patch", "delete"];
// A last template parameter of these names may span several path segments
// (".../git/ref/heads/feature/x", ".../contents/docs/a.md").
const kSpanning = new Set(["{ref}", "{path}"]);

function ciRequired() {
  const ci = process.env.CI;
  return ci !== undefined && ci !== "" && ci !== "0" && ci !== "false";
}

function loadDescription() {
  if (!fs.existsSync(kDescription)) {
    const message = "REST description missing: run `npm ci --ignore-scripts` in " + __dirname;
    if (ciRequired()) {
      console.error(message);
      process.exit(1);
    }
    console.log("skipped: " + message);
    process.exit(77);
  }
  return JSON.parse(fs.readFileSync(kDescription, "utf8"));
}

// Every operation as {method, template, segments, query names, body schema}.
function operations(description) {
  const out = [];
  for (const [template, item] of Object.entries(description.paths)) {
    const shared = item.parameters || [];
    for (const method of kMethods) {
      const op = item[method];
      if (!op) continue;
      const parameters = shared.concat(op.parameters || []);
      const query = new Set(parameters.filter((p) => p.in === "query").map((p) => p.name));
      const content = op.requestBody && op.requestBody.content;
      const json = content && (content["application/json"] || content["application/json; charset=utf-8"]);
      out.push({
        method: method.toUpperCase(),
        template,
        segments: template.split("/").slice(1),
        query,
        body: json ? json.schema : null,
        bodyRequired: !!(op.requestBody && op.requestBody.required),
      });
    }
  }
  return out;
}

function isParameter(segment) {
  return segment.startsWith("{") && segment.endsWith("}");
}

// The number of literal segments when the raw path fits the template, else -1.
function fit(segments, raw) {
  const last = segments.length - 1;
  const spans = last >= 0 && kSpanning.has(segments[last]);
  if (spans ? raw.length < segments.length : raw.length !== segments.length) return -1;
  let literals = 0;
  for (let i = 0; i < segments.length; i++) {
    if (isParameter(segments[i])) {
      if (raw[i] === "") return -1;
      if (i === last && spans && raw.slice(i).some((s) => s === "")) return -1;
      continue;
    }
    if (raw[i] !== segments[i]) return -1;
    literals++;
  }
  return literals;
}

// Alternatives of a schema, flattened through oneOf / anyOf; allOf parts are merged.
function alternatives(schema) {
  if (!schema || typeof schema !== "object") return [];
  if (schema.oneOf || schema.anyOf) {
    return (schema.oneOf || schema.anyOf).flatMap(alternatives);
  }
  if (schema.allOf) {
    const merged = { type: "object", properties: {}, required: [] };
    for (const part of schema.allOf.flatMap(alternatives)) {
      Object.assign(merged.properties, part.properties || {});
      merged.required = merged.required.concat(part.required || []);
      if (part.additionalProperties !== undefined) merged.additionalProperties = part.additionalProperties;
    }
    return [merged];
  }
  return [schema];
}

// Problems of `value` against `schema`, with JSON-pointer-like places.
function checkValue(value, schema, where) {
  if (value === null || typeof value !== "object" || Array.isArray(value)) return [];
  const objects = alternatives(schema).filter((s) => s.properties);
  if (objects.length === 0) return [];
  const keys = Object.keys(value);
  let best = null;
  for (const candidate of objects) {
    const problems = [];
    for (const key of keys) {
      if (!(key in candidate.properties)) {
        if (candidate.additionalProperties === undefined || candidate.additionalProperties === false) {
          problems.push(where + "/" + key + ": not a documented member");
        }
        continue;
      }
      problems.push(...checkValue(value[key], candidate.properties[key], where + "/" + key));
    }
    for (const required of candidate.required || []) {
      if (!(required in value)) problems.push(where + "/" + required + ": required member missing");
    }
    if (problems.length === 0) return [];
    if (best === null || problems.length < best.length) best = problems;
  }
  return best;
}

function queryNames(query) {
  if (query === "") return [];
  return query.split("&").map((pair) => decodeURIComponent(pair.split("=")[0].replace(/\+/g, " ")));
}

// Problems of one recorded request, or [] when it conforms.
function checkRequest(request, ops) {
  const raw = request.path.split("/").slice(1);
  let bestFit = -1;
  let candidates = [];
  for (const op of ops) {
    if (op.method !== request.method) continue;
    const literals = fit(op.segments, raw);
    if (literals < 0 || literals < bestFit) continue;
    if (literals > bestFit) {
      bestFit = literals;
      candidates = [];
    }
    candidates.push(op);
  }
  if (candidates.length === 0) return ["no documented operation " + request.method + " " + request.path];

  let best = null;
  for (const op of candidates) {
    const problems = [];
    for (const name of queryNames(request.query)) {
      if (!op.query.has(name)) problems.push("query parameter " + name + " is not documented");
    }
    if (request.body !== "") {
      let body;
      try {
        body = JSON.parse(request.body);
      } catch (e) {
        problems.push("body is not JSON");
      }
      if (body !== undefined) {
        if (!op.body) {
          problems.push("no request body is documented");
        } else {
          problems.push(...checkValue(body, op.body, "body"));
        }
      }
    } else if (op.bodyRequired) {
      problems.push("the documented request body is missing");
    }
    if (problems.length === 0) return [];
    const tagged = problems.map((p) => op.method + " " + op.template + ": " + p);
    if (best === null || tagged.length < best.length) best = tagged;
  }
  return best;
}

// Requests whose verdict is known: the check must accept the first kind and refuse the
// second, or it could pass anything.
const kSelfCases = [
  ["GET", "/repos/a/b/git/ref/heads/feature/x", "", "", true],
  ["DELETE", "/repos/a/b/git/refs/heads/quor-zolt/enforcement-canary-0123", "", "", true],
  ["GET", "/repos/a/b/contents/docs/a%20b.md", "ref=main", "", true],
  ["PATCH", "/repos/a/b/pulls/3", "", '{"state":"closed"}', true],
  ["GET", "/repos/a/b/pulls/3", "bogus=1", "", false],
  ["GET", "/repos/a/b/nothing-here", "", "", false],
  ["GET", "/repos/a/b/pulls/3/extra/segments", "", "", false],
  ["POST", "/repos/a/b/pulls", "", '{"title":"t","head":"h","base":"b","bodyy":"x"}', false],
  ["POST", "/repos/a/b/git/refs", "", '{"ref":"refs/heads/x"}', false],
  ["POST", "/app/installations/1/access_tokens", "", '{"permissions":{"pull_request":"write"}}', false],
  ["PUT", "/repos/a/b/contents/x.txt", "", '{"content":"eA=="}', false],
];

function selfTest(ops) {
  let ok = true;
  for (const [method, requestPath, query, body, conforms] of kSelfCases) {
    const problems = checkRequest({ method, path: requestPath, query, body }, ops);
    if ((problems.length === 0) !== conforms) {
      ok = false;
      console.error("self-test: " + method + " " + requestPath + " should " +
                    (conforms ? "conform: " + problems.join("; ") : "not conform"));
    }
  }
  return ok;
}

function main() {
  const log = process.argv[2];
  if (!log) {
    console.error("usage: check_requests.js REQUEST_LOG");
    process.exit(1);
  }
  const ops = operations(loadDescription());
  if (!selfTest(ops)) process.exit(1);
  let text;
  try {
    text = fs.readFileSync(log, "utf8");
  } catch (e) {
    console.error("cannot read the request log " + log + ": " + e.message);
    process.exit(1);
  }
  const seen = new Map();
  for (const line of text.split("\n")) {
    if (line.trim() === "") continue;
    const request = JSON.parse(line);
    const key = JSON.stringify([request.method, request.path, request.query, request.body]);
    if (!seen.has(key)) seen.set(key, request);
  }
  if (seen.size === 0) {
    console.error("the request log " + log + " is empty: run the GitHub tests first");
    process.exit(1);
  }
  let failures = 0;
  for (const request of seen.values()) {
    const problems = checkRequest(request, ops);
    if (problems.length === 0) continue;
    failures++;
    const query = request.query === "" ? "" : "?" + request.query;
    console.error(request.method + " " + request.path + query + (request.body ? " " + request.body : ""));
    for (const problem of problems) console.error("  " + problem);
  }
  console.log("checked " + seen.size + " distinct requests; " + failures + " do not conform");
  process.exit(failures === 0 ? 0 : 1);
}

if (require.main === module) main();
module.exports = { checkRequest, operations, fit };

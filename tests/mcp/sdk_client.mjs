// Talks to quelp's MCP server as an AI app does, with the protocol's own
// TypeScript client: connects, lists the tools, calls two of them on a copy
// of the test library, and closes.
//
//   node sdk_client.mjs QUELP_BINARY LIBRARY_FIXTURE
//
// Prints "N passed, N failed" and exits 1 when a check failed; exits 77 (a
// skip) when the client package isn't installed (tools/setup --tests does).
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

let Client, StdioClientTransport;
try {
  ({ Client } = await import("@modelcontextprotocol/sdk/client/index.js"));
  ({ StdioClientTransport } = await import("@modelcontextprotocol/sdk/client/stdio.js"));
} catch (error) {
  console.log(`skipped: the MCP client package isn't installed (run tools/setup --tests): ${error.message}`);
  process.exit(77);
}

const [quelp, fixture] = process.argv.slice(2);
const work = fs.mkdtempSync(path.join(os.tmpdir(), "quelp-mcp-"));
const library = path.join(work, "shelf");
fs.cpSync(fixture, library, { recursive: true });
for (const sub of ["config", "cache", "state", "data"]) fs.mkdirSync(path.join(work, sub));

// The event logs of the library, each with the hash of its bytes.
function logs() {
  const found = {};
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(full);
      else if (entry.name.endsWith(".jsonl"))
        found[path.relative(library, full)] = createHash("sha256").update(fs.readFileSync(full)).digest("hex");
    }
  };
  walk(library);
  return found;
}

let passed = 0;
let failed = 0;
async function check(name, body) {
  try {
    await body();
    passed += 1;
    console.log(`ok: ${name}`);
  } catch (error) {
    failed += 1;
    console.log(`FAILED: ${name}: ${error.stack ?? error}`);
  }
}

const env = { ...process.env };
Object.assign(env, {
  HOME: work,
  XDG_CONFIG_HOME: path.join(work, "config"),
  XDG_CACHE_HOME: path.join(work, "cache"),
  XDG_STATE_HOME: path.join(work, "state"),
  XDG_DATA_HOME: path.join(work, "data"),
  QUELP_NO_UPDATE_CHECK: "1",
});
delete env.QUELP_LIBRARY;

const transport = new StdioClientTransport({ command: quelp, args: ["--library", library, "mcp"], env, stderr: "pipe" });
let stderr = "";
transport.stderr.on("data", (chunk) => (stderr += chunk));
const client = new Client({ name: "quelp-test", version: "1.0.0" });

try {
  await check("connects", async () => {
    await client.connect(transport);
    assert.equal(client.getServerVersion().name, "quelp");
    assert.equal(client.getServerCapabilities().tools.listChanged, true);
    assert.match(client.getInstructions(), /^These tools read and change the user's Quelp library/);
  });
  const server = transport._process;
  const exited = new Promise((resolve) => server.once("exit", (code, signal) => resolve({ code, signal })));

  await check("lists 48 tools", async () => {
    const { tools } = await client.listTools();
    assert.equal(tools.length, 48);
    assert.equal(tools[0].name, "import");
    assert.equal(tools.at(-1).name, "merge");
    const status = tools.find((t) => t.name === "status");
    assert.equal(status.inputSchema.properties.dry_run.type, "boolean");
    assert.equal(status.annotations.readOnlyHint, false);
  });

  let book;
  await check("calls books", async () => {
    const result = await client.callTool({ name: "books", arguments: {} });
    assert.notEqual(result.isError, true, result.content?.[0]?.text);
    const rows = JSON.parse(result.content[0].text);
    assert.ok(Array.isArray(rows) && rows.length > 0);
    assert.equal(result.structuredContent, undefined);
    book = rows[0].id;
  });

  await check("calls status with dry_run and changes nothing", async () => {
    const before = logs();
    const result = await client.callTool({ name: "status", arguments: { book, status: "read", dry_run: true } });
    assert.notEqual(result.isError, true, result.content?.[0]?.text);
    assert.equal(result.structuredContent.dryRun, true);
    assert.deepEqual(logs(), before);
  });

  await check("closes, and the server ends with status 0", async () => {
    await client.close();
    assert.deepEqual(await exited, { code: 0, signal: null });
    assert.equal(stderr, "");
  });
} finally {
  fs.rmSync(work, { recursive: true, force: true });
}

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);

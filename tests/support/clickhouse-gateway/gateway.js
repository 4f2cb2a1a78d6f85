#!/usr/bin/env node
// A ClickHouse HTTP interface in front of the real ClickHouse engine (chDB),
// for the tests of the history store. It speaks the parts the server uses:
//   - the query in the `query` parameter and/or the request body;
//   - `database` (the current database of the query), `default_format`;
//   - user and password in X-ClickHouse-User / X-ClickHouse-Key, basic
//     authentication or the `user` / `password` parameters; wrong ones get
//     ClickHouse's AUTHENTICATION_FAILED;
//   - insert bodies in any input format: the body goes to a temporary file and
//     runs as INSERT ... FROM INFILE ... FORMAT <format>;
//   - ClickHouse's exception texts, X-ClickHouse-Exception-Code and the HTTP
//     statuses ClickHouse gives each error code;
//   - GET /ping and GET / answer "Ok.";
//   - every statement it runs is written to standard output as one line,
//     "statement " + the statement as a JSON string, so tests can see what was sent.
// One chDB session per process: a session locks its data folder.
//
// Usage: node gateway.js --port PORT --data DIR [--user USER] [--password PASSWORD]
"use strict";

const fs = require("fs");
const http = require("http");
const path = require("path");
const { Session } = require("chdb");

function options(argv) {
    const out = { port: 8123, data: null, user: "default", password: "", host: "127.0.0.1" };
    for (let i = 2; i < argv.length; i += 2) {
        const key = argv[i].replace(/^--/, "");
        if (!(key in out)) throw new Error(`unknown option ${argv[i]}`);
        out[key] = argv[i + 1];
    }
    if (!out.data) throw new Error("--data DIR is required");
    out.port = Number(out.port);
    return out;
}

const settings = options(process.argv);
fs.mkdirSync(settings.data, { recursive: true });
const session = new Session(path.join(settings.data, "chdb"));
const version = session.query("SELECT version()", "TabSeparated").trim();
const uploads = path.join(settings.data, "uploads");
fs.mkdirSync(uploads, { recursive: true });

// The HTTP status ClickHouse answers for an exception code.
function httpStatus(code) {
    switch (code) {
        case 192: case 193: case 194: case 516: return 401; // unknown user, wrong/required password, authentication
        case 164: case 497: return 403; // readonly, access denied
        case 60: case 81: case 46: case 73: case 115: return 404; // unknown table, database, function, format, setting
        case 27: case 36: case 38: case 41: case 47: case 53: case 62: case 69: case 70: case 72: case 117:
            return 400; // bad input, bad arguments, syntax, type mismatch, ...
        case 159: return 504; // timeout exceeded
        default: return 500;
    }
}

class ClickHouseError extends Error {
    constructor(code, name, message) {
        super(`Code: ${code}. DB::Exception: ${message}. (${name})`);
        this.clickhouseCode = code;
    }
}

function fail(response, code, text) {
    let body = text.replace(/\s+$/, "");
    if (!/\(version [^)]*\)$/.test(body)) body += ` (version ${version})`;
    response.writeHead(httpStatus(code), {
        "Content-Type": "text/plain; charset=UTF-8",
        "X-ClickHouse-Exception-Code": String(code),
    });
    response.end(body + "\n");
}

function credentials(request, params) {
    let user = request.headers["x-clickhouse-user"];
    let password = request.headers["x-clickhouse-key"];
    const basic = /^Basic\s+(.+)$/i.exec(request.headers["authorization"] || "");
    if (user === undefined && basic) {
        const decoded = Buffer.from(basic[1], "base64").toString("utf8");
        const colon = decoded.indexOf(":");
        user = colon < 0 ? decoded : decoded.slice(0, colon);
        password = colon < 0 ? "" : decoded.slice(colon + 1);
    }
    if (user === undefined && params.has("user")) user = params.get("user");
    if (password === undefined && params.has("password")) password = params.get("password");
    return { user: user || "default", password: password || "" };
}

function quoteIdentifier(name) {
    return "`" + name.replace(/\\/g, "\\\\").replace(/`/g, "\\`") + "`";
}

function quoteString(text) {
    return "'" + text.replace(/\\/g, "\\\\").replace(/'/g, "\\'") + "'";
}

// An INSERT whose data follows its FORMAT clause: the statement up to the
// format name, and the format.
const INSERT_HEAD = /^\s*INSERT\s+INTO\s[\s\S]*?\bFORMAT\s+([A-Za-z0-9_]+)/i;

// The statement and, for an insert, the data; the query parameter and the
// body join as ClickHouse joins them.
function statementOf(params, body) {
    const inUrl = params.get("query");
    if (inUrl !== null && inUrl !== "") {
        const head = INSERT_HEAD.exec(inUrl);
        if (head && inUrl.slice(head[0].length).trim() === "") {
            return { sql: head[0], format: head[1], data: body };
        }
        return { sql: body.length ? inUrl + "\n" + body.toString("utf8") : inUrl };
    }
    const text = body.toString("latin1"); // byte offsets stay byte offsets
    const head = INSERT_HEAD.exec(text);
    if (head) {
        let start = head[0].length;
        const rest = /^[ \t]*\r?\n?/.exec(text.slice(start));
        start += rest[0].length;
        return { sql: Buffer.from(head[0], "latin1").toString("utf8"), format: head[1], data: body.subarray(start) };
    }
    return { sql: body.toString("utf8") };
}

let uploadCount = 0;

async function run(params, statement) {
    const database = params.get("database") || "default";
    await session.queryAsync(`USE ${quoteIdentifier(database)}`);
    if (statement.data === undefined) {
        const result = await session.queryAsync(statement.sql, { format: params.get("default_format") || "TabSeparated" });
        return result.bytes();
    }
    const file = path.join(uploads, `insert-${process.pid}-${++uploadCount}.bin`);
    fs.writeFileSync(file, statement.data);
    try {
        const head = statement.sql.replace(/\bFORMAT\s+([A-Za-z0-9_]+)$/i, `FROM INFILE ${quoteString(file)} FORMAT $1`);
        await session.queryAsync(head);
        return Buffer.alloc(0);
    } finally {
        fs.rmSync(file, { force: true });
    }
}

// chDB runs one statement at a time on its session; requests queue here.
let queue = Promise.resolve();
function serialised(job) {
    const next = queue.then(job, job);
    queue = next.catch(() => {});
    return next;
}

const server = http.createServer((request, response) => {
    const chunks = [];
    request.on("data", (chunk) => chunks.push(chunk));
    request.on("end", () => {
        const body = Buffer.concat(chunks);
        const url = new URL(request.url, "http://localhost");
        const params = url.searchParams;
        if (url.pathname === "/ping" || (request.method === "GET" && url.pathname === "/" && !params.has("query"))) {
            response.writeHead(200, { "Content-Type": "text/plain; charset=UTF-8" });
            response.end("Ok.\n");
            return;
        }
        const who = credentials(request, params);
        if (who.user !== settings.user || who.password !== settings.password) {
            fail(response, 516, new ClickHouseError(516, "AUTHENTICATION_FAILED",
                `${who.user}: Authentication failed: password is incorrect, or there is no user with such name`).message);
            return;
        }
        const statement = statementOf(params, body);
        if (statement.sql.trim() === "") {
            fail(response, 62, new ClickHouseError(62, "SYNTAX_ERROR", "Empty query").message);
            return;
        }
        process.stdout.write(`statement ${JSON.stringify(statement.sql)}\n`);
        serialised(() => run(params, statement)).then(
            (bytes) => {
                response.writeHead(200, {
                    "Content-Type": "application/octet-stream",
                    "X-ClickHouse-Format": params.get("default_format") || "TabSeparated",
                });
                response.end(bytes);
            },
            (error) => {
                const code = typeof error.clickhouseCode === "number" ? error.clickhouseCode : 1001;
                const text = /^Code: \d+\./.test(error.message)
                    ? error.message
                    : `Code: ${code}. DB::Exception: ${error.message}. (STD_EXCEPTION)`;
                fail(response, code, text);
            });
    });
});

// Long-lived keep-alive connections, as a ClickHouse server keeps them.
server.keepAliveTimeout = 10000;
server.listen(settings.port, settings.host, () => {
    process.stdout.write(`listening ${settings.host}:${server.address().port} (ClickHouse ${version})\n`);
});

function shutDown() {
    server.close();
    try { session.close(); } catch (_) { /* the process ends anyway */ }
    process.exit(0);
}
process.on("SIGTERM", shutDown);
process.on("SIGINT", shutDown);

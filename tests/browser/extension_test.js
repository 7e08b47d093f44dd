// The extension's background script as built, run against a browser of our own: which downloads
// it takes, what it sends the native host, what it does to the browser's own download, and what
// it tells the user. Usage: node --test extension_test.js (LARKSPAN_EXTENSION_DIR: the built
// extension's folder).
"use strict";
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const test = require("node:test");
const vm = require("node:vm");

const folder = process.env.LARKSPAN_EXTENSION_DIR;
const AGENT = "Mozilla/5.0 (X11; Linux x86_64) TestBrowser/1.0";
const MiB = 1024 * 1024;

// A browser as far as the extension sees one. reply(message) answers each native message (or
// throws, as a browser without the host does); cookies are the jar the cookies API reads. As in a
// browser, a download's own request (a GET of its link, unless asked is false) is seen before
// the download is made; b.request and b.redirect add others.
function browserWith({ reply = () => ({ ok: true }), cookies = [], items = {}, asked = true, firefox = false } = {}) {
  const calls = [];
  // what the script hands over, as plain values of this side (its objects come from another realm)
  const plain = (v) => (v === undefined ? v : JSON.parse(JSON.stringify(v)));
  const listeners = {};
  const event = (name) => ({ addListener: (f) => (listeners[name] = f) });
  const area = () => {
    const values = {};
    return {
      values,
      get: async (defaults) => Object.assign({}, defaults, values),
      set: async (v) => Object.assign(values, v),
    };
  };
  const api = {
    runtime: {
      id: "ours",
      onInstalled: event("installed"),
      onStartup: event("startup"),
      getURL: (p) => "extension://ours/" + p,
      getBrowserInfo: firefox ? async () => ({ name: "Firefox" }) : undefined,
      sendNativeMessage: async (host, message) => {
        calls.push(["native", host, plain(message)]);
        return reply(message);
      },
    },
    downloads: {
      onCreated: event("created"),
      cancel: async (id) => {
        calls.push(["cancel", id]);
        if (items[id] && items[id].state !== "in_progress")
          throw new Error("Download must be in progress");
        if (items[id])
          items[id].state = "interrupted";
      },
      search: async ({ id }) => (items[id] ? [items[id]] : []),
      pause: async (id) => {
        calls.push(["pause", id]);
        if (items[id] && items[id].state !== "in_progress")
          throw new Error("Download must be in progress");
      },
      resume: async (id) => calls.push(["resume", id]),
      removeFile: async (id) => calls.push(["removeFile", id]),
      erase: async (query) => calls.push(["erase", query.id]),
    },
    cookies: {
      getAll: async (query) => {
        calls.push(["cookies", plain(query)]);
        return cookies.filter((c) => query.url.startsWith(c.prefix) && (c.storeId ?? "0") === (query.storeId ?? "0"));
      },
      getAllCookieStores: async () => [{ id: "0", tabIds: [1] }, { id: "1", tabIds: [7] }],
    },
    contextMenus: {
      onClicked: event("clicked"),
      removeAll: async () => calls.push(["removeAllMenus"]),
      create: (item) => calls.push(["menu", plain(item)]),
    },
    notifications: { create: async (n) => calls.push(["notify", n.title, n.message]) },
    webRequest: { onBeforeRequest: event("request"), onBeforeRedirect: event("redirect") },
    storage: { local: area(), session: area() },
  };
  const context = vm.createContext({ chrome: api, console, URL, setTimeout, importScripts: undefined,
                                     navigator: { userAgent: AGENT } });
  for (const file of ["config.js", "background.js"])
    vm.runInContext(fs.readFileSync(path.join(folder, file), "utf8"), context, { filename: file });
  const of = (kind) => calls.filter((c) => c[0] === kind);
  const request = (url, method = "GET") => listeners.request?.({ url, method, type: "main_frame" });
  const redirect = (url, to) => listeners.redirect?.({ url, redirectUrl: to, statusCode: 302 });
  const created = listeners.created;
  listeners.created = (item) => {
    if (asked)
      request(item.url);
    return created(item);
  };
  // what happened to the browser's own download, in order
  const fate = () => calls.filter((c) => ["pause", "native", "resume", "cancel", "removeFile", "erase"].includes(c[0])).map((c) => c[0]);
  return { api, calls, listeners, of, request, redirect, fate };
}

function download(fields) {
  return Object.assign(
    { id: 1, url: "https://dl.example/files/a.iso", referrer: "https://www.example/page", mime: "application/x-iso9660-image",
      filename: "/home/u/Downloads/a.iso", totalBytes: 5 * MiB, state: "in_progress", incognito: false },
    fields);
}

const JAR = [
  { prefix: "https://dl.example/", name: "sid", value: "s3cr3t", path: "/" },
  { prefix: "https://dl.example/files/", name: "deep", value: "1", path: "/files" },
  { prefix: "https://other.example/", name: "other", value: "no", path: "/" },
];

test("a download of a kind Larkspan takes goes to it with its own cookie and referrer, and leaves the browser", async () => {
  const item = download({});
  const b = browserWith({ cookies: JAR, items: { 1: item } });
  await b.listeners.created(item);
  assert.deepEqual(b.of("cookies"), [["cookies", { url: "https://dl.example/files/a.iso" }]]);
  assert.deepEqual(b.of("native"), [["native", "org.larkspan.host",
    { url: "https://dl.example/files/a.iso", cookie: "deep=1; sid=s3cr3t", userAgent: AGENT, referrer: "https://www.example/page",
      name: "a.iso" }]]);
  assert.deepEqual(b.calls.filter((c) => ["cancel", "removeFile", "erase"].includes(c[0])), [["cancel", 1], ["erase", 1]]);
  assert.deepEqual(b.of("notify"), []);
});

test("the browser's download is paused before Larkspan is asked, dropped once Larkspan has it, resumed when not", async () => {
  const cases = [
    ["taken", { ok: true }, {}, ["pause", "native", "cancel", "erase"]],
    ["refused", { ok: false, error: "Larkspan already has this link in its list" }, {}, ["pause", "native", "resume"]],
    ["its size still to come", { ok: true }, { totalBytes: -1, bytesReceived: 2 * MiB }, ["pause", "native", "cancel", "erase"]],
    ["a small file", { ok: true }, { totalBytes: 200 * 1024 }, []],
  ];
  for (const [name, answer, fields, fate] of cases) {
    const item = download(fields);
    const b = browserWith({ reply: () => answer, items: { 1: item } });
    await b.listeners.created(item);
    assert.deepEqual(b.fate(), fate, name);
  }
  // Firefox asks the server again on a resume (a link good for one fetch would refuse it): its
  // download goes on until Larkspan's transfer is under way
  for (const [answer, fate] of [[{ ok: true }, ["native", "cancel", "erase"]], [{ ok: false, error: "The server answered 410." }, ["native"]]]) {
    const item = download({});
    const b = browserWith({ reply: () => answer, items: { 1: item }, firefox: true });
    await b.listeners.created(item);
    assert.deepEqual(b.fate(), fate, "Firefox");
  }
  // Larkspan's own words say why the browser goes on, each reason once
  let error = "Larkspan could not be started";
  const b = browserWith({ reply: () => ({ ok: false, error }) });
  await b.listeners.created(download({ id: 1 }));
  error = "Larkspan already has this link in its list";
  await b.listeners.created(download({ id: 2 }));
  await b.listeners.created(download({ id: 3 }));
  assert.deepEqual(b.of("notify").map((n) => n[2]), ["Larkspan could not be started. The browser downloads it itself.",
    "Larkspan already has this link in its list. The browser downloads it itself."]);
});

test("what is handed over is what the browser fetched: its last address, by a GET, with that address's cookies", async () => {
  const jar = [...JAR, { prefix: "https://cdn.example/", name: "cdn", value: "c", path: "/" }];
  const cases = [
    ["a redirect the browser reports (Chromium)", { url: "https://dl.example/get?id=1", finalUrl: "https://dl.example/files/a.iso" },
     (b) => { b.request("https://dl.example/get?id=1"); b.request("https://dl.example/files/a.iso"); },
     "https://dl.example/files/a.iso", "deep=1; sid=s3cr3t"],
    ["a redirect to another host, seen on the way (Firefox)", { url: "https://dl.example/get?id=1" },
     (b) => {
       b.request("https://dl.example/get?id=1");
       b.redirect("https://dl.example/get?id=1", "https://cdn.example/a.iso");
       b.request("https://cdn.example/a.iso");
     },
     "https://cdn.example/a.iso", "cdn=c"],
    ["a form's answer sent on by a redirect, then fetched by a GET", { url: "https://dl.example/form", finalUrl: "https://dl.example/files/a.iso" },
     (b) => { b.request("https://dl.example/form", "POST"); b.request("https://dl.example/files/a.iso"); },
     "https://dl.example/files/a.iso", "deep=1; sid=s3cr3t"],
    ["a form's answer (a POST)", { url: "https://dl.example/form" }, (b) => b.request("https://dl.example/form", "POST"), null],
    ["a link fetched before, then posted to", {},
     (b) => { b.request("https://dl.example/files/a.iso"); b.request("https://dl.example/files/a.iso", "POST"); }, null],
    ["a request the extension did not see", { url: "https://dl.example/unseen.iso" }, () => {}, null],
    ["a request told of after the download (Firefox)", {},
     (b) => setTimeout(() => b.request("https://dl.example/files/a.iso"), 200), "https://dl.example/files/a.iso", "deep=1; sid=s3cr3t"],
    ["ftp, which the browser does not show", { url: "ftp://ftp.example/a.iso" }, () => {}, "ftp://ftp.example/a.iso", ""],
  ];
  for (const [name, fields, before, handed, cookie] of cases) {
    const item = download(fields);
    // each case makes the browser's requests itself
    const b = browserWith({ cookies: jar, items: { 1: item }, asked: false });
    before(b);
    await b.listeners.created(item);
    if (handed === null) {
      assert.deepEqual(b.fate(), [], name);
      continue;
    }
    assert.equal(b.of("native").length, 1, name);
    assert.equal(b.of("native")[0][2].url, handed, name);
    assert.equal(b.of("native")[0][2].cookie, cookie, name);
  }
});

test("a download that ended before Larkspan answered loses its file too", async () => {
  const item = download({});
  const b = browserWith({ items: { 1: item } });
  b.api.runtime.sendNativeMessage = async () => {
    item.state = "complete";
    return { ok: true };
  };
  await b.listeners.created(item);
  assert.deepEqual(b.calls.filter((c) => ["cancel", "removeFile", "erase"].includes(c[0])), [["cancel", 1], ["removeFile", 1], ["erase", 1]]);
});

test("a download ending just as Larkspan answered is waited for, then loses its file", async () => {
  const item = download({});
  const b = browserWith({ items: { 1: item } });
  // the cancel comes too late to stop it; a moment later the browser has finished it
  b.api.downloads.cancel = async (id) => {
    b.calls.push(["cancel", id]);
    setTimeout(() => (item.state = "complete"), 300);
  };
  await b.listeners.created(item);
  assert.deepEqual(b.calls.filter((c) => ["cancel", "removeFile", "erase"].includes(c[0])), [["cancel", 1], ["removeFile", 1], ["erase", 1]]);
});

test("which downloads are taken", async () => {
  const cases = [
    ["by its content type, with parameters", { mime: "application/zip; charset=binary", url: "https://dl.example/get?id=3" }, true],
    ["by the ending of the file the browser named", { mime: "", url: "https://dl.example/get", filename: "/home/u/Downloads/x.tar.zst" }, true],
    ["by the ending of the link, any case", { mime: "", url: "https://dl.example/Tool.AppImage" }, true],
    ["a Debian package by its old type", { mime: "application/x-debian-package", url: "https://dl.example/p" }, true],
    ["any octet stream", { mime: "application/octet-stream", url: "https://dl.example/blob" }, true],
    ["ftp", { url: "ftp://ftp.example/pub/x.iso" }, true],
    ["a size the server did not say", { totalBytes: -1 }, true],
    ["no size yet", { totalBytes: 0 }, true],
    ["the other platform's disk image", { mime: "application/x-apple-diskimage", url: "https://dl.example/x.dmg", filename: "/home/u/x.dmg" }, false],
    ["a page", { mime: "text/html", url: "https://dl.example/index.html", filename: "/home/u/index.html" }, false],
    ["a small file", { totalBytes: 200 * 1024 }, false],
    ["a private window's", { incognito: true }, false],
    ["one the extension started itself", { byExtensionId: "ours" }, false],
    ["a finished one from the history", { state: "complete" }, false],
    ["a page's own data", { url: "blob:https://www.example/0f1e" }, false],
    ["a data link", { url: "data:application/zip;base64,UEsDBA==" }, false],
  ];
  for (const [name, fields, taken] of cases) {
    const item = download(fields);
    const b = browserWith({ items: { 1: item } });
    await b.listeners.created(item);
    assert.equal(b.of("native").length, taken ? 1 : 0, name);
    assert.equal(b.of("cancel").length, taken ? 1 : 0, name);
  }
});

test("a size that comes after the download was made is waited for", async () => {
  // as in Firefox: no size at first, then the server's, or the end of a small file
  const cases = [
    ["the server's size comes", { totalBytes: 5 * MiB }, true],
    ["a small file ends", { state: "complete", fileSize: 100 * 1024, bytesReceived: 100 * 1024 }, false],
    ["a small size comes", { totalBytes: 100 * 1024 }, false],
    ["no size, but more than the limit arrived", { bytesReceived: 2 * MiB }, true],
  ];
  for (const [name, later, taken] of cases) {
    const item = download({ totalBytes: -1, bytesReceived: 0 });
    const b = browserWith({ items: { 1: item } });
    setTimeout(() => Object.assign(item, later), 250);
    await b.listeners.created(Object.assign({}, item));
    assert.equal(b.of("native").length, taken ? 1 : 0, name);
  }
});

test("the size below which files stay with the browser is the options' own", async () => {
  for (const [mib, bytes, taken] of [[0, 1024, true], [10, 5 * MiB, false], [10, 11 * MiB, true], [0.5, 600 * 1024, true]]) {
    const item = download({ totalBytes: bytes });
    const b = browserWith({ items: { 1: item } });
    b.api.storage.local.values.smallFileMiB = mib;
    await b.listeners.created(item);
    assert.equal(b.of("native").length, taken ? 1 : 0, `${mib} MiB, ${bytes} bytes`);
  }
});

test("the name the browser chose goes with the download, also when the browser tells it a moment later", async () => {
  const cases = [
    ["known at once (Firefox)", "/home/u/Downloads/renamed-by-attr.zip", null, "renamed-by-attr.zip"],
    ["told a moment later (Chromium)", "", "/home/u/Downloads/from-disposition.iso", "from-disposition.iso"],
    ["never told", "", null, undefined],
  ];
  for (const [name, first, later, handed] of cases) {
    const item = download({ filename: first });
    const b = browserWith({ items: { 1: item } });
    if (later)
      setTimeout(() => (item.filename = later), 200);
    await b.listeners.created(Object.assign({}, item));
    assert.equal(b.of("native")[0][2].name, handed, name);
  }
});

test("a referrer that is not a web page is not sent", async () => {
  const item = download({ referrer: "file:///home/u/list.html" });
  const b = browserWith({ items: { 1: item } });
  await b.listeners.created(item);
  assert.deepEqual(b.of("native")[0][2], { url: "https://dl.example/files/a.iso", cookie: "", userAgent: AGENT, name: "a.iso" });
});

test("when Larkspan can't take downloads the browser keeps them, and the user is told once", async () => {
  let answer = { ok: false, error: "Larkspan could not be started" };
  const b = browserWith({ reply: () => answer });
  for (let id = 1; id <= 3; ++id)
    await b.listeners.created(download({ id }));
  assert.equal(b.of("native").length, 3);
  assert.deepEqual(b.calls.filter((c) => ["cancel", "erase"].includes(c[0])), []);
  assert.equal(b.of("notify").length, 1);
  assert.match(b.of("notify")[0][2], /Larkspan could not be started\. The browser downloads it itself\./);
  // once it has taken one, the next failure is told again
  answer = { ok: true };
  await b.listeners.created(download({ id: 4 }));
  answer = { ok: false, error: "Larkspan did not take the link in time" };
  await b.listeners.created(download({ id: 5 }));
  assert.equal(b.of("notify").length, 2);
  assert.match(b.of("notify")[1][2], /did not take the link in time/);
});

test("without the host the browser keeps the download and the user learns how to install it", async () => {
  const b = browserWith({ reply: () => { throw new Error("Specified native messaging host not found."); } });
  await b.listeners.created(download({}));
  assert.equal(b.of("cancel").length, 0);
  assert.match(b.of("notify")[0][2], /helper for this browser is not installed.*Specified native messaging host not found\. The browser downloads it itself\.$/);
});

test("the link menu's item hands the link over with the cookie of the tab's store and the page", async () => {
  const b = browserWith({ cookies: [...JAR, { prefix: "https://dl.example/", name: "private", value: "p", path: "/", storeId: "1" }] });
  await b.listeners.installed();
  assert.deepEqual(b.of("menu"), [["menu", { id: "larkspan-download-link", title: "Download with Larkspan", contexts: ["link"] }]]);
  await b.listeners.clicked({ menuItemId: "larkspan-download-link", linkUrl: "https://dl.example/page.html", pageUrl: "https://www.example/list" },
                            { id: 7 });
  assert.deepEqual(b.of("native"), [["native", "org.larkspan.host",
    { url: "https://dl.example/page.html", cookie: "private=p", userAgent: AGENT, referrer: "https://www.example/list" }]]);
  // a link of a frame refers to the frame's page
  await b.listeners.clicked({ menuItemId: "larkspan-download-link", linkUrl: "https://dl.example/x", pageUrl: "https://www.example/list",
                              frameUrl: "https://frame.example/f" }, { id: 1 });
  assert.equal(b.of("native")[1][2].referrer, "https://frame.example/f");
  assert.equal(b.of("native")[1][2].cookie, "sid=s3cr3t");
});

test("the link menu says each time why nothing was downloaded", async () => {
  const b = browserWith({ reply: () => ({ ok: false, error: "Larkspan could not be started" }) });
  const click = (linkUrl) => b.listeners.clicked({ menuItemId: "larkspan-download-link", linkUrl, pageUrl: "https://www.example/" }, { id: 1 });
  await click("https://dl.example/a.zip");
  await click("https://dl.example/b.zip");
  await click("javascript:void(0)");
  assert.equal(b.of("native").length, 2);
  assert.deepEqual(b.of("notify").map((n) => n[2]), [
    "Larkspan could not be started. Nothing was downloaded.",
    "Larkspan could not be started. Nothing was downloaded.",
    "Larkspan takes only http, https and ftp links. Nothing was downloaded.",
  ]);
});

test("each browser gets a manifest of only what it reads, so that it loads without warnings", () => {
  // the keys each browser's manifest version 3 knows; any other is a warning when it loads
  const common = ["manifest_version", "name", "description", "version", "icons", "permissions", "host_permissions",
    "background", "options_ui"];
  const cases = [
    ["Chromium", folder, [...common, "key"], ["service_worker"]],
    ["Firefox", process.env.LARKSPAN_FIREFOX_EXTENSION_DIR, [...common, "browser_specific_settings"], ["scripts"]],
  ];
  for (const [name, dir, keys, background] of cases) {
    const manifest = JSON.parse(fs.readFileSync(path.join(dir, "manifest.json"), "utf8"));
    assert.deepEqual(Object.keys(manifest).filter((k) => !keys.includes(k)), [], name);
    assert.deepEqual(Object.keys(manifest.background), background, name);
    for (const file of [].concat(manifest.background.scripts ?? [], manifest.background.service_worker ?? []))
      assert.ok(fs.existsSync(path.join(dir, file)), `${name}: ${file}`);
  }
});

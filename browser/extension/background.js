// Larkspan's browser extension: downloads of the kinds Larkspan takes, and links picked from the
// context menu, go to Larkspan through its native messaging host, with the cookie the browser
// holds for the file's own address (after any redirect) and the page the link was on. The
// browser's own download is paused at once, cancelled and erased once Larkspan's transfer is
// under way, and goes on when Larkspan can't take it. Only what Larkspan can ask for as the
// browser did is handed over: a form's answer (a POST) stays with the browser.
"use strict";

if (typeof importScripts === "function")
  importScripts("config.js"); // a service worker; a background page lists it beside this file

const api = globalThis.browser ?? globalThis.chrome;
const HOST = "org.larkspan.host";
const MENU_ID = "larkspan-download-link";
// files smaller than this stay with the browser unless the options say otherwise
const DEFAULT_SMALL_FILE_MIB = globalThis.LARKSPAN_SMALL_FILE_MIB;
const SCHEMES = ["http:", "https:", "ftp:"];

function parsedUrl(text) {
  try {
    return new URL(text);
  } catch (e) {
    return null;
  }
}

function isTransferLink(text) {
  const u = parsedUrl(text);
  return u !== null && SCHEMES.includes(u.protocol) && u.hostname !== "";
}

function isPage(text) {
  const u = parsedUrl(text);
  return u !== null && (u.protocol === "http:" || u.protocol === "https:");
}

// The last part of a path or file name, lower-cased, and its endings: "a.tar.gz" gives
// ["tar.gz", "gz"].
function endings(name) {
  const base = name.split(/[\\/]/).pop().toLowerCase();
  const parts = base.split(".");
  const out = [];
  for (let i = 1; i < parts.length; ++i)
    out.push(parts.slice(i).join("."));
  return out;
}

function nameOfUrl(text) {
  const u = parsedUrl(text);
  if (u === null)
    return "";
  try {
    return decodeURIComponent(u.pathname);
  } catch (e) {
    return u.pathname;
  }
}

// What the browser asked of each address lately: the method of its last request, and where a
// redirect sent it. A download is known only by its address, so these are looked up by it.
const KEEP_MS = 120 * 1000;
const requested = new Map(); // address -> { method, at }
const redirected = new Map(); // address -> { to, at }

function remember(map, key, value) {
  const now = Date.now();
  if (map.size >= 1000)
    for (const [k, v] of map)
      if (now - v.at > KEEP_MS || map.size >= 4000)
        map.delete(k);
  map.set(key, Object.assign({ at: now }, value));
}

function sawRequest(details) {
  remember(requested, details.url, { method: details.method });
}

function sawRedirect(details) {
  remember(redirected, details.url, { to: details.redirectUrl });
}

// Where the download's file comes from: the browser's own final address where it gives one, else
// the end of the redirects seen from its link.
function finalUrlOf(item) {
  if (item.finalUrl)
    return item.finalUrl;
  let url = item.url;
  for (let hops = 0; hops < 20 && redirected.has(url); ++hops)
    url = redirected.get(url).to;
  return url;
}

// Whether Larkspan, which asks by a GET, gets what the browser got: the browser's last request of
// that address was a GET. One it did not see (or a POST, a PUT) can't be told apart. Firefox may
// tell of the download before it tells of its request: that is waited for a moment.
async function askedByGet(url) {
  if (parsedUrl(url).protocol === "ftp:")
    return true;
  for (let waited = 0; !requested.has(url) && waited < 2000; waited += 50)
    await pause(50);
  const seen = requested.get(url);
  return seen !== undefined && seen.method === "GET";
}

// Whether a download is of a kind Larkspan takes: by its content type or its file name's ending.
function isWantedKind(item) {
  const kinds = globalThis.LARKSPAN_KINDS;
  const mime = (item.mime || "").split(";")[0].trim().toLowerCase();
  if (mime && kinds.types.includes(mime))
    return true;
  const names = [item.filename || "", nameOfUrl(item.finalUrl || item.url), nameOfUrl(item.url)];
  return names.some((n) => endings(n).some((e) => kinds.extensions.includes(e)));
}

async function smallFileBytes() {
  const stored = await api.storage.local.get({ smallFileMiB: DEFAULT_SMALL_FILE_MIB });
  const mib = Number(stored.smallFileMiB);
  return Number.isFinite(mib) && mib > 0 ? mib * 1024 * 1024 : 0;
}

// The cookie header the browser would send for this link: its own cookies, no other host's.
async function cookieFor(url, storeId) {
  const query = { url };
  if (storeId !== undefined)
    query.storeId = storeId;
  let cookies = [];
  try {
    cookies = await api.cookies.getAll(query);
  } catch (e) {
    return "";
  }
  // longer paths first, as a browser sends them
  cookies.sort((a, b) => (b.path || "").length - (a.path || "").length);
  return cookies.map((c) => c.name + "=" + c.value).join("; ");
}

// The name the browser chose for a download's file (its download attribute and the server's name
// weighed): Chromium may tell it a moment after the download was made.
async function browserNameOf(item) {
  let current = item;
  for (let waited = 0; current && !current.filename && current.state === "in_progress" && waited < 1000; waited += 50) {
    await pause(50);
    [current] = await api.downloads.search({ id: item.id });
  }
  const name = current && current.filename ? current.filename.split(/[\\/]/).pop() : "";
  return name === "." || name === ".." ? "" : name;
}

// Hands a link to Larkspan, with the browser's User-Agent (and the name the browser chose, when
// given); answers null once Larkspan's transfer of it is under way, else why not.
async function handOver(url, referrer, storeId, name) {
  const message = { url, cookie: await cookieFor(url, storeId), userAgent: navigator.userAgent };
  if (referrer && isPage(referrer))
    message.referrer = referrer;
  if (name)
    message.name = name;
  let reply;
  try {
    reply = await api.runtime.sendNativeMessage(HOST, message);
  } catch (e) {
    return "Larkspan's helper for this browser is not installed (Larkspan's Preferences, System, installs it): " +
        (e && e.message ? e.message : String(e));
  }
  if (reply && reply.ok === true)
    return null;
  return reply && typeof reply.error === "string" ? reply.error : "Larkspan's helper gave no answer";
}

// Says why Larkspan could not take a download, once for each reason until it takes one again.
async function sayWhyOnce(why, what) {
  const area = api.storage.session ?? api.storage.local;
  const { toldWhy } = await area.get({ toldWhy: "" });
  if (toldWhy === why)
    return;
  await area.set({ toldWhy: why });
  await tell(why, what);
}

async function tookOne() {
  const area = api.storage.session ?? api.storage.local;
  await area.set({ toldWhy: "" });
}

async function tell(why, what) {
  await api.notifications.create({
    type: "basic",
    iconUrl: api.runtime.getURL("icons/larkspan-48.png"),
    title: "Larkspan could not take the download",
    message: (/[.!?]$/.test(why) ? why : why + ".") + " " + what, // a reason may end its own sentence
  });
}

function pause(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// The size of a download, or -1 when the server does not say. Firefox makes the download before
// the server's answer is in, so its size may come a moment later; a download that has already
// passed the limit, or ended, says enough.
async function sizeOf(item, limit) {
  let current = item;
  for (let waited = 0; current && waited <= 3000; waited += 100) {
    if (current.totalBytes > 0)
      return current.totalBytes;
    if (current.state !== "in_progress")
      return current.fileSize > 0 ? current.fileSize : current.bytesReceived;
    if (current.bytesReceived >= limit)
      return current.bytesReceived;
    await pause(100);
    [current] = await api.downloads.search({ id: item.id });
  }
  return -1;
}

// A download the browser is ending (the last bytes written, the file being moved into place) is
// still in progress for a moment, and a cancel then does nothing: its end is waited for.
async function settled(id) {
  for (let waited = 0; waited < 5000; waited += 100) {
    const [item] = await api.downloads.search({ id });
    if (!item || item.state !== "in_progress")
      return item;
    await pause(100);
  }
  return undefined;
}

async function dropBrowserDownload(id) {
  try {
    await api.downloads.cancel(id);
  } catch (e) {
    // it may have ended meanwhile
  }
  const item = await settled(id);
  if (item && item.state === "complete") {
    try {
      await api.downloads.removeFile(id);
    } catch (e) {
      // already gone from the disk
    }
  }
  await api.downloads.erase({ id });
}

// Chromium keeps a paused download's connection and reads on from it when resumed; Firefox drops
// it and asks the server again, which a link good for one fetch refuses. So only in Chromium does
// the browser stop at its first bytes while Larkspan is asked; in Firefox its download goes on
// until Larkspan's transfer is under way.
const PAUSE_KEEPS_THE_FETCH = typeof api.runtime.getBrowserInfo !== "function";

async function pauseDownload(id) {
  if (!PAUSE_KEEPS_THE_FETCH)
    return false;
  try {
    await api.downloads.pause(id);
    return true;
  } catch (e) {
    return false; // it has ended meanwhile, or can't pause: it goes on as it is
  }
}

async function resumeDownload(id) {
  try {
    await api.downloads.resume(id);
  } catch (e) {
    logged(e);
  }
}

async function onDownloadCreated(item) {
  if (item.state !== "in_progress" || item.incognito || item.byExtensionId === api.runtime.id)
    return;
  const url = finalUrlOf(item);
  if (!isTransferLink(url) || !isWantedKind(item) || !(await askedByGet(url)))
    return;
  // The browser stops at its first bytes while Larkspan is asked; a size still to come is waited
  // for first, as a paused download learns none.
  const small = await smallFileBytes();
  if (small > 0 && item.totalBytes > 0 && item.totalBytes < small)
    return;
  let paused = (small === 0 || item.totalBytes > 0) && (await pauseDownload(item.id));
  if (!paused && small > 0) {
    const size = await sizeOf(item, small);
    if (size >= 0 && size < small)
      return;
  }
  if (!paused)
    paused = await pauseDownload(item.id);
  const why = await handOver(url, item.referrer, item.cookieStoreId, await browserNameOf(item));
  if (why !== null) {
    if (paused)
      await resumeDownload(item.id);
    await sayWhyOnce(why, "The browser downloads it itself.");
    return;
  }
  await tookOne();
  await dropBrowserDownload(item.id);
}

async function cookieStoreOfTab(tab) {
  if (!tab)
    return undefined;
  if (tab.cookieStoreId !== undefined)
    return tab.cookieStoreId;
  try {
    const stores = await api.cookies.getAllCookieStores();
    const store = stores.find((s) => s.tabIds.includes(tab.id));
    return store ? store.id : undefined;
  } catch (e) {
    return undefined;
  }
}

async function onMenuClicked(info, tab) {
  if (info.menuItemId !== MENU_ID)
    return;
  const url = info.linkUrl;
  if (!isTransferLink(url)) {
    await tell("Larkspan takes only http, https and ftp links", "Nothing was downloaded.");
    return;
  }
  const why = await handOver(url, info.frameUrl || info.pageUrl, await cookieStoreOfTab(tab));
  if (why !== null)
    await tell(why, "Nothing was downloaded.");
  else
    await tookOne();
}

async function makeMenu() {
  await api.contextMenus.removeAll();
  api.contextMenus.create({ id: MENU_ID, title: "Download with Larkspan", contexts: ["link"] });
}

function logged(e) {
  console.error("Larkspan:", e);
}

// Each listener answers its work's promise (the browsers ignore it; the tests wait for it).
api.runtime.onInstalled.addListener(() => makeMenu().catch(logged));
api.runtime.onStartup.addListener(() => makeMenu().catch(logged));
api.downloads.onCreated.addListener((item) => onDownloadCreated(item).catch(logged));
api.webRequest.onBeforeRequest.addListener(sawRequest, { urls: ["<all_urls>"] });
api.webRequest.onBeforeRedirect.addListener(sawRedirect, { urls: ["<all_urls>"] });
api.contextMenus.onClicked.addListener((info, tab) => onMenuClicked(info, tab).catch(logged));

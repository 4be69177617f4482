// The reference page over the Vumoq API: the router owner's view of the home
// network. Plain browser JavaScript, no libraries: read it as an example of
// how a client talks to the API and handles every kind of reply.
//
// Units as the page reads them: bandwidth settings (the router's limits,
// the zones' "bw:up"/"bw:down", the policies' rates) in kbit/s; the rates'
// and the flows' "up_bps"/"down_bps" and the measurement's results in bit/s; byte counts in
// bytes. 0 as a bandwidth setting means no limit.
"use strict";

const API = document.querySelector('meta[name="vumoq-api"]').content;
const REFRESH_MS = 5000;
const TIMEOUT_MS = 20000;
const STORE_DOWN = "the router's data store is not answering";
// Resources built from the store: a 500 page from one of them is a store failure.
const STORE_RESOURCES = /\/api\/(nodes|rates|flows|zones|policies|blocked|bw_config)$/;

const $ = (sel, root = document) => root.querySelector(sel);

// ---- talking to the API -------------------------------------------------

// `status` is the HTTP status, 0 when no reply came.
class ApiError extends Error {
  constructor(message, status = 0) { super(message); this.status = status; }
}
// A refused write (4xx) changed nothing. After a 5xx or no reply the write
// may or may not be stored: the page reads the data again to find out.
const unsure = e => !(e.status >= 400 && e.status < 500);

function pageTitle(html) {
  const doc = new DOMParser().parseFromString(html, "text/html");
  const t = (doc.title || $("h1", doc)?.textContent || "").trim();
  return { title: t.replace(/^(\d{3}) - /, "$1 "), paragraphs: [...doc.querySelectorAll("p")].map(p => p.textContent.trim()) };
}

// The words for a reply that is not the data asked for. JSON errors carry
// their own text; HTML pages (the daemon's 404/414/500, the web server's
// 502/504) and bare status lines are named by their status.
function replyError(res, text, url) {
  const type = res.headers.get("Content-Type") || "";
  const path = new URL(url, location.href).pathname;
  if (type.includes("json")) {
    try {
      const body = JSON.parse(text);
      if (body && typeof body.error === "string") return body.error;
    } catch (e) { /* fall through to the status */ }
  }
  const page = type.includes("html") && text ? pageTitle(text) : null;
  if (res.status === 500 && (STORE_RESOURCES.test(path) || (page && page.paragraphs.includes("Redis error")))) {
    return STORE_DOWN;
  }
  if (res.status === 502 || res.status === 503 || res.status === 504) {
    return `the router's API service is not answering (${res.status} ${res.statusText || "from the web server"})`;
  }
  const what = page && page.title && /^\d{3} /.test(page.title) ? page.title : `${res.status} ${res.statusText}`.trim();
  if (res.status === 403) return `the router refused the request (${what}): it answers only to its address and to the names it allows. `
    + `To use the name ${location.hostname}, allow it on the router: uci add_list vumoq.main.allow_host='${location.hostname}' `
    + `&& uci commit vumoq && reload_config (or open the page by the router's IP address)`;
  if (res.ok) return `the router answered with a page instead of data${page && page.title ? ` (${page.title})` : ""}`;
  return res.status >= 500 ? `the router could not answer (${what})` : `the router refused the request (${what})`;
}

// One request. Resolves with the parsed JSON (or the text, for `asText`);
// rejects with an ApiError whose message is meant for the user.
async function call(method, url, { body, asText = false } = {}) {
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), TIMEOUT_MS);
  let res, text;
  try {
    res = await fetch(url, {
      method, cache: "no-store", signal: ctl.signal,
      headers: body === undefined ? {} : { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    text = await res.text();
  } catch (e) {
    throw new ApiError(e.name === "AbortError" ? "the router did not answer in time" : "the router is not answering (no connection)");
  } finally {
    clearTimeout(timer);
  }
  const type = res.headers.get("Content-Type") || "";
  if (!res.ok || (!asText && !type.includes("json"))) throw new ApiError(replyError(res, text, url), res.status);
  if (asText) return text;
  try {
    return JSON.parse(text);
  } catch (e) {
    throw new ApiError("the router sent data this page cannot read", res.status);
  }
}

const api = (method, path, body) => call(method, API + path, { body });

// After a write whose outcome is unknown: `check` reads the data again and
// says whether the change is there (true/false); null when it cannot tell.
async function verify(check) {
  try { return await check(); } catch (e) { if (!(e instanceof ApiError)) throw e; return null; }
}

// The same JSON value, whatever the order of object members.
function canon(v) {
  if (Array.isArray(v)) return `[${v.map(canon).join(",")}]`;
  if (v && typeof v === "object") return `{${Object.keys(v).sort().map(k => `${JSON.stringify(k)}:${canon(v[k])}`).join(",")}}`;
  return JSON.stringify(v);
}
const same = (a, b) => canon(a) === canon(b);

// ---- formatting -----------------------------------------------------------

function si(n, unit) {
  const steps = ["", "k", "M", "G", "T"];
  let i = 0;
  n = Number(n) || 0;
  while (Math.abs(n) >= 1000 && i < steps.length - 1) { n /= 1000; i++; }
  return `${i && n < 10 ? n.toFixed(1).replace(/\.0$/, "") : Math.round(n)} ${steps[i]}${unit}`;
}
const bytes = n => si(n, "B");
const bps = n => si(n, "bit/s");
// A bandwidth setting in kbit/s; 0 sets no limit.
const kbps = n => (Number(n) ? si(n * 1000, "bit/s") : "unlimited");
const clock = d => d.toLocaleTimeString([], { hour12: false });
const pair = (f, up, down) => `↑ ${f(up)} ↓ ${f(down)}`;

function duration(s) {
  const d = Math.floor(s / 86400), h = Math.floor(s % 86400 / 3600), m = Math.floor(s % 3600 / 60);
  return d ? `${d} d ${h} h` : h ? `${h} h ${m} min` : `${m} min`;
}

// Builds an element: el("td", {class: "x"}, "text", child, ...).
function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === undefined || v === null || v === false) continue;
    if (k.startsWith("on")) e.addEventListener(k.slice(2), v);
    else e.setAttribute(k, v === true ? "" : v);
  }
  e.append(...children.flat().filter(c => c !== undefined && c !== null && c !== false));
  return e;
}

const ICONS = { computer: "PC", phone: "Ph", tablet: "Tab", television: "TV", game_console: "Game",
  printer: "Prn", nas: "NAS", camera: "Cam", smart_speaker: "Spk" };

// ---- the live region: it speaks only when its text changes ---------------

function announce(text) {
  const s = $("#status");
  if (s.textContent !== text) s.textContent = text;
}

// ---- sections: current, or marked as not current --------------------------

const lastGood = {};

function sectionOk(id) {
  const sec = document.getElementById(id);
  lastGood[id] = new Date();
  sec.classList.remove("stale");
  $(".notice", sec).hidden = true;
}

function sectionFailed(id, err, scope = document) {
  const sec = scope.id === id ? scope : document.getElementById(id);
  const notice = $(".notice", sec);
  sec.classList.add("stale");
  notice.textContent = lastGood[id]
    ? `Not current: the refresh failed (${err.message}). What is shown is from ${clock(lastGood[id])}.`
    : `Could not load: ${err.message}.`;
  notice.hidden = false;
}

// Redraws `list` with `children`; a button that had the focus has it again
// in its new copy (found by `key`), so that a refresh does not lose it.
function redraw(list, children, key) {
  const a = document.activeElement, k = list.contains(a) ? key(a) : null;
  list.replaceChildren(...children);
  const again = k && [...list.querySelectorAll("button")].find(b => key(b) === k);
  if (again) again.focus();
}

function loaded(sel) {
  const e = $(sel);
  e.classList.remove("loading");
  e.removeAttribute("aria-busy");
}

// ---- state and loading ----------------------------------------------------

// `rates`: the current rates per MAC (/api/rates); `flowNames`: the blocked
// flows' descriptions by UID, each looked up once (/api/flows?uid=).
const state = { nodes: [], zones: [], rates: null, flowNames: new Map(), blocked: null, limits: null, openMac: null, errors: {} };
// A load that started before a write may answer after it: its answer is dropped.
const generation = { nodes: 0, zones: 0 };

// Loads one resource into a section; `apply` takes the data.
async function load(id, path, apply, gen) {
  const g = gen && ++generation[gen];
  try {
    const data = await api("GET", path);
    if (gen && g !== generation[gen]) return;
    apply(data);
    if (id) sectionOk(id);
  } catch (e) {
    if (!(e instanceof ApiError)) throw e;
    state.errors[path] = e.message;
    if (id && !(gen && g !== generation[gen])) sectionFailed(id, e);
  }
}

let refreshing = false, timer = 0, failing = false;

async function refresh() {
  clearTimeout(timer);
  if (refreshing) return;
  if (document.hidden) { timer = setTimeout(refresh, REFRESH_MS); return; }
  refreshing = true;
  state.errors = {};
  try {
    await Promise.all([
      Promise.all([
        load("devices", "/nodes", d => { state.nodes = d.nodes; }, "nodes"),
        load("zones", "/zones", d => { state.zones = d.zones; renderZones(); }, "zones"),
        load(null, "/rates", d => { state.rates = new Map(d.rates.map(r => [r.mac, r])); }),
        load("blocked", "/blocked", d => { state.blocked = d; }).then(blockedFlowNames),
      ]).then(() => { renderDevices(); renderBlocked(); loaded("#blocked-body"); loaded("#zones .data"); }),
      load("meriko", "/meriko", renderMeriko),
      load(null, "/bw_config", d => { state.limits = d.bw_config; }).then(renderLimits),
      loadGlobal(),
      loadFlows(),
    ]);
    // In a fixed order, so that the same failure reads the same each time.
    const errs = ["/nodes", "/zones", "/rates", "/blocked", "/meriko", "/global", "flows of the open device"]
      .map(k => state.errors[k]).filter(Boolean);
    $("#updated").textContent = errs.length ? `Refresh failed at ${clock(new Date())}; trying again every ${REFRESH_MS / 1000} s.`
      : `Updated ${clock(new Date())}, every ${REFRESH_MS / 1000} s.`;
    if (errs.length) announce(`Refresh failed: ${errs[0]}.`);
    else if (failing) announce("The router answers again; the page is current.");
    failing = errs.length > 0;
  } finally {
    refreshing = false;
    timer = setTimeout(refresh, REFRESH_MS);
  }
}

async function loadGlobal() {
  try {
    const g = await api("GET", "/global");
    $("#uptime").textContent = `Router up ${duration(g.uptime)}, its clock ${clock(new Date(g.epoch * 1000))}`;
  } catch (e) {
    if (!(e instanceof ApiError)) throw e;
    state.errors["/global"] = e.message;
    $("#uptime").textContent = "\u00a0";
  }
}

function renderLimits() {
  const l = state.limits;
  $("#router-limit").textContent = l ? `The router's own limit, for all devices together: ${pair(kbps, l.up_limit, l.down_limit)}.`
    : "The router's own limit is not set.";
}

// ---- devices --------------------------------------------------------------

const nickOf = n => (n.UI && typeof n.UI.nickname === "string" && n.UI.nickname) || "";
const displayName = n => nickOf(n) || n.Pipeline.name || n.Pipeline.mac_addr;
const zoneOf = n => (n.UI && Number.isInteger(n.UI.ZoneID) ? n.UI.ZoneID : null);
const nodeByMac = mac => state.nodes.find(n => n.Pipeline.mac_addr === mac);
const nameOfMac = mac => { const n = nodeByMac(mac); return n ? displayName(n) : mac; };
// A zone id that the zone listing no longer has (only once the listing loaded).
const zoneGone = id => id !== null && lastGood.zones && !state.zones.some(z => z.ZoneID === id);

function zoneName(id) {
  const z = state.zones.find(z => z.ZoneID === id);
  return z && z.name !== undefined ? z.name : `zone ${id}`;
}

function connectedText(p) {
  if (p.connected === undefined) return "state unknown";
  return p.connected === "1" ? "connected" : p.connected === "0" ? "not connected" : p.connected;
}

// A device's current rate, the sums over its flows (/api/rates); only for a
// connected device: one that is not has no live rate.
const live = n => n.Pipeline.connected === "1" && state.rates ? state.rates.get(n.Pipeline.mac_addr) || { up_bps: 0, down_bps: 0 } : null;

// Words for a signal figure (a quality from 0 to 100) and a type's priority
// (lower numbers go first: 0 to 255).
const signalWords = v => (v >= 70 ? "strong" : v >= 40 ? "fair" : "weak");
const priorityWords = v => (v <= 30 ? "high" : v <= 80 ? "normal" : "low");

const blockedMacs = () => new Set(state.blocked ? state.blocked["blocked-nodes"] : []);

function renderDevices() {
  const list = $("#device-list"), q = $("#device-search").value.trim().toLowerCase();
  const onlyOn = $("#device-connected").checked, by = $("#device-sort").value;
  const blocked = blockedMacs();
  const rateOf = n => { const r = live(n); return r ? r.up_bps + r.down_bps : -1; };
  // Devices named only by their MAC come after the named ones.
  const unnamed = n => displayName(n) === n.Pipeline.mac_addr;
  const cmp = {
    name: (a, b) => unnamed(a) - unnamed(b) || displayName(a).localeCompare(displayName(b)),
    rate: (a, b) => rateOf(b) - rateOf(a),
    bytes: (a, b) => (b.Pipeline.up + b.Pipeline.down) - (a.Pipeline.up + a.Pipeline.down),
  }[by];
  const shown = state.nodes.filter(n => {
    const p = n.Pipeline;
    if (onlyOn && p.connected !== "1") return false;
    return !q || [nickOf(n), p.name, p.mac_addr, ...p.ip_addr_list].some(t => t && t.toLowerCase().includes(q));
  }).sort((a, b) => cmp(a, b) || displayName(a).localeCompare(displayName(b)));
  $("#device-count").textContent = !lastGood.devices ? ""
    : shown.length === state.nodes.length ? `(${state.nodes.length})` : `(${shown.length} of ${state.nodes.length})`;
  $("#device-none").hidden = !lastGood.devices || shown.length > 0 || !state.nodes.length;
  redraw(list, shown.map(n => {
    const p = n.Pipeline, zone = zoneOf(n), rate = live(n), isBlocked = blocked.has(p.mac_addr);
    const icon = (n.UI && typeof n.UI.icon === "string" && n.UI.icon) || (p.type || "unknown").toLowerCase().replace(/ /g, "_");
    return el("li", {},
      el("button", { type: "button", class: isBlocked ? "device is-blocked" : "device", "data-mac": p.mac_addr,
        onclick: () => openDevice(p.mac_addr) },
        el("span", { class: "icon", "aria-hidden": "true" }, ICONS[icon] || "?"),
        el("span", { class: "name" }, displayName(n)),
        el("span", { class: `state ${p.connected === "1" ? "on" : "off"}` }, connectedText(p)),
        el("span", { class: "meta" }, [p.type || "unknown type", p.ip_addr,
          p.wireless === true ? `Wi-Fi, ${signalWords(p.RSSI)} signal` : p.wireless === false ? "wired" : null].filter(Boolean).join(" · ")),
        el("span", { class: "meta rate" }, p.connected !== "1" ? "" : rate ? `Now ${pair(bps, rate.up_bps, rate.down_bps)} · ` : "Now: not known · ",
          `total ${pair(bytes, p.up, p.down)}`),
        zone !== null || isBlocked ? el("span", { class: "meta" },
          isBlocked ? el("span", { class: "blocked" }, "Blocked") : null,
          isBlocked && zone !== null ? " · " : null,
          zone === null ? null : zoneGone(zone) ? el("span", { class: "warn" }, `zone ${zone} was deleted`) : zoneName(zone)) : null));
  }), b => b.dataset.mac);
  loaded("#device-list");
}

function openDevice(mac) {
  const n = nodeByMac(mac);
  if (!n) return;
  const p = n.Pipeline, dlg = $("#device-dialog"), form = $("#device-form");
  state.openMac = mac;
  $("#device-title").textContent = displayName(n);
  $("#device-sub").textContent = [p.type, p.mac_addr, p.ip_addr_list.join(", "), p.static ? "fixed address" : null,
    `${priorityWords(p.default_prio)} priority, as for every ${p.type ? p.type.toLowerCase() : "device of unknown type"}`].filter(Boolean).join(" · ");
  form.nickname.value = nickOf(n);
  form.nickname.placeholder = p.name || "";
  const zone = zoneOf(n), gone = zoneGone(zone);
  const warn = $("#device-zone-gone");
  warn.hidden = !gone;
  warn.textContent = gone ? `Its zone ${zone} was deleted: choose another zone, or no zone.` : "";
  form.zone.replaceChildren(
    gone ? el("option", { value: "", selected: true, disabled: true }, "Choose a zone") : null,
    el("option", { value: "none", selected: zone === null }, "No zone"),
    ...state.zones.map(z => el("option", { value: z.ZoneID, selected: z.ZoneID === zone }, zoneName(z.ZoneID))));
  // A zone the listing could not confirm (it did not load) stays as it is.
  if (zone !== null && !gone && !state.zones.some(z => z.ZoneID === zone)) form.zone.append(el("option", { value: zone, selected: true }, `zone ${zone}`));
  $(".error", form).hidden = true;
  $("#flow-table tbody").replaceChildren();
  $("#flow-count").textContent = "";
  delete lastGood["device-dialog"];
  if (!dlg.open) dlg.showModal();
  loadFlows();
}

// The limit in force: the rate of the profile the router applies now (0:
// its best, 1: its reduced one); another value sets none.
function limitWords(act, best, reduced) {
  const r = act === 0 ? best.rate : act === 1 ? reduced.rate : 0;
  return !r ? "no limit" : `at most ${kbps(r)}${act === 1 ? " (reduced)" : ""}`;
}

async function loadFlows() {
  const mac = state.openMac;
  const n = mac && nodeByMac(mac);
  if (!n) return;
  const dlg = $("#device-dialog");
  try {
    const data = await call("GET", n.Pipeline.connections);
    if (state.openMac !== mac) return;
    const flows = data.flows.slice().sort((a, b) => b.down_bytes - a.down_bytes);
    $("#flow-count").textContent = `(${flows.length})`;
    $("#flow-table tbody").replaceChildren(...flows.map(f => {
      const pol = f.policies;
      const prof = (dir, act, opt, nom) => `${dir} ${limitWords(act, opt, nom)}`;
      return el("tr", {},
        el("td", {}, f.name, f.group ? el("small", {}, ` ${f.group}`) : null,
          f.dst_ip ? el("div", { class: "meta" }, `${f.protocol} ${f.dst_ip}:${f.dst_port}`) : null),
        el("td", { "data-label": "Limit" }, prof("↑", pol.up_profile_active, pol.up_profile_optimal, pol.up_profile_nominal), el("br"),
          el("span", { class: "sep" }), prof("↓", pol.down_profile_active, pol.down_profile_optimal, pol.down_profile_nominal)),
        el("td", { "data-label": "Now" }, `↑ ${bps(f.up_bps)}`, el("br"), el("span", { class: "sep" }), `↓ ${bps(f.down_bps)}`),
        el("td", { "data-label": "Total" }, `↑ ${bytes(f.up_bytes)}`, el("br"), el("span", { class: "sep" }), `↓ ${bytes(f.down_bytes)}`));
    }));
    lastGood["device-dialog"] = new Date();
    dlg.classList.remove("stale");
    $(".notice", dlg).hidden = true;
  } catch (e) {
    if (!(e instanceof ApiError)) throw e;
    if (state.openMac !== mac) return;
    state.errors["flows of the open device"] = e.message;
    sectionFailed("device-dialog", e, dlg);
  }
}

async function saveDevice(ev) {
  ev.preventDefault();
  const form = ev.target, mac = state.openMac, err = $(".error", form);
  const button = $("button[type=submit]", form);
  const fail = text => { err.textContent = text; err.hidden = false; };
  err.hidden = true;
  if (form.zone.value === "") return fail("Not saved: choose a zone first (or no zone).");
  button.disabled = true;
  const q = `/nodes?mac=${encodeURIComponent(mac)}`;
  let ui;
  try {
    // Start from the data as stored now, so that members this form does
    // not edit (and changes made elsewhere meanwhile) are kept.
    const current = (await api("GET", q)).nodes[0];
    ui = current && current.UI && typeof current.UI === "object" && !Array.isArray(current.UI) ? { ...current.UI } : {};
  } catch (e) {
    button.disabled = false;
    if (!(e instanceof ApiError)) throw e;
    return fail(`Not saved: ${e.message}.`);
  }
  const nick = form.nickname.value.trim();
  if (nick) ui.nickname = nick; else delete ui.nickname;
  if (form.zone.value !== "none") ui.ZoneID = Number(form.zone.value); else delete ui.ZoneID;
  try {
    const reply = await api("PUT", q, { Pipeline: { uid: mac }, UI: ui });
    deviceSaved(reply.nodes);
  } catch (e) {
    if (!(e instanceof ApiError)) throw e;
    if (!unsure(e)) return fail(`Not saved: ${e.message}.`);
    let fresh;
    const there = await verify(async () => { fresh = (await api("GET", q)).nodes; return same(fresh[0] && fresh[0].UI, ui); });
    if (there) {
      deviceSaved(fresh);
      announce(`Saved, although the router reported an error (${e.message}).`);
    } else fail(there === false ? `Not saved: ${e.message}. Nothing was changed; you can try again.` : `Perhaps not saved: ${e.message}.`);
  } finally {
    button.disabled = false;
  }
}

function nodesChanged(nodes) {
  generation.nodes++;
  for (const fresh of nodes) {
    const i = state.nodes.findIndex(n => n.Pipeline.mac_addr === fresh.Pipeline.mac_addr);
    if (i >= 0) state.nodes[i] = fresh;
  }
}

function deviceSaved(nodes) {
  nodesChanged(nodes);
  renderDevices();
  closeDialog($("#device-dialog"));
}

const uiOf = n => (n && n.UI && typeof n.UI === "object" && !Array.isArray(n.UI) ? { ...n.UI } : {});

// Takes every device that names zone `id` out of it, one nodes write each
// (as a move from the device form): a deleted zone keeps no members, and a
// new zone that gets a deleted one's id takes none in. Resolves with the
// devices it cleared and those it could not (each with the reason).
async function clearZone(id) {
  const done = [], failed = [];
  let nodes;
  try {
    nodes = (await api("GET", "/nodes")).nodes;
  } catch (e) {
    if (!(e instanceof ApiError)) throw e;
    return { done, failed: [`the devices could not be read (${e.message})`] };
  }
  nodesChanged(nodes);
  for (const n of nodes.filter(n => zoneOf(n) === id)) {
    const mac = n.Pipeline.mac_addr, q = `/nodes?mac=${encodeURIComponent(mac)}`, ui = uiOf(n);
    delete ui.ZoneID;
    try {
      nodesChanged((await api("PUT", q, { Pipeline: { uid: mac }, UI: ui })).nodes);
      done.push(displayName(n));
    } catch (e) {
      if (!(e instanceof ApiError)) throw e;
      let fresh;
      const there = unsure(e) && await verify(async () => { fresh = (await api("GET", q)).nodes; return !!fresh[0] && zoneOf(fresh[0]) !== id; });
      if (there) { nodesChanged(fresh); done.push(displayName(n)); } else failed.push(`${displayName(n)} (${e.message})`);
    }
  }
  return { done, failed };
}

// Says what clearZone did, in the zones section; `what` names the zone.
function zoneCleared(what, { done, failed }, verb) {
  const notice = $("#zones .notice");
  renderDevices();
  if (failed.length) {
    notice.textContent = `${what}: these devices could not be taken out of it and still name it; choose another zone for each: ${failed.join("; ")}.`;
    notice.hidden = false;
  }
  if (done.length) announce(`${what}: ${done.length === 1 ? "1 device" : `${done.length} devices`} ${verb}: ${done.join(", ")}.`);
}

function closeDialog(dlg) {
  if (dlg.open) dlg.close();
}

// ---- zones ------------------------------------------------------------------

const ZONE_NUMBERS = ["bw:up", "bw:down", "weight:up", "weight:down"];

function renderZones() {
  redraw($("#zone-table tbody"), state.zones.map(z => el("tr", { "data-zone": z.ZoneID },
    el("td", {}, String(z.ZoneID)),
    el("td", { class: "name" }, z.name !== undefined ? z.name : "(no name)"),
    el("td", {}, el("span", { class: "label" }, "bandwidth "), pair(kbps, z["bw:up"], z["bw:down"])),
    el("td", {}, el("span", { class: "label" }, "weight "), pair(w => w ?? "–", z["weight:up"], z["weight:down"])),
    el("td", { class: "actions" },
      el("button", { type: "button", class: "edit", onclick: () => openZone(z), "aria-label": `Edit zone ${z.ZoneID}` }, "Edit"),
      el("button", { type: "button", class: "delete", onclick: () => deleteZone(z), "aria-label": `Delete zone ${z.ZoneID}` }, "Delete")))),
    b => b.getAttribute("aria-label"));
}

function openZone(z) {
  const form = $("#zone-form");
  $("#zone-title").textContent = z ? `Zone ${z.ZoneID}` : "New zone";
  form.id.value = z ? z.ZoneID : -1;
  form.name.value = z && z.name !== undefined ? z.name : "";
  for (const k of ZONE_NUMBERS) form.elements[k].value = z && z[k] !== undefined ? z[k] : (k.startsWith("weight") ? 1 : 0);
  $(".error", form).hidden = true;
  $("#zone-dialog").showModal();
}

// The zone listing now, for a check after a write.
const zonesNow = async () => (await api("GET", "/zones")).zones;
const zoneIs = (z, want) => z && z.name === want.name && ZONE_NUMBERS.every(k => z[k] === want[k]);

async function saveZone(ev) {
  ev.preventDefault();
  const form = ev.target, err = $(".error", form);
  const fail = text => { err.textContent = text; err.hidden = false; };
  err.hidden = true;
  // The store keeps at most 64 bytes of a name: refuse rather than cut it.
  if (new TextEncoder().encode(form.name.value).length > 64) return fail("The name is too long (at most 64 bytes).");
  const zone = { ZoneID: Number(form.id.value), name: form.name.value };
  for (const k of ZONE_NUMBERS) zone[k] = Number(form.elements[k].value);
  const creating = zone.ZoneID === -1;
  let before = state.zones.map(z => z.ZoneID);
  try {
    if (creating) {
      // The router gives a new zone the lowest free id: devices that still
      // name it (their zone was deleted) leave it first.
      before = (await zonesNow()).map(z => z.ZoneID).sort((a, b) => a - b);
      const free = before.findIndex((id, i) => id !== i), next = free < 0 ? before.length : free;
      const cleared = await clearZone(next);
      if (cleared.failed.length) {
        zoneCleared(`Zone ${next}`, cleared, "");
        return fail(`Not saved: the new zone would get id ${next}, which some devices still name (see the zones section); no zone was created.`);
      }
      zoneCleared(`Before the new zone ${next}`, cleared, "that named a deleted zone with this id now have no zone");
    }
    const reply = await api("PUT", "/zones", { zones: [zone] });
    applyZones(reply);
    closeDialog($("#zone-dialog"));
    const made = creating && reply.zones.find(z => !before.includes(z.ZoneID));
    // Should the router have chosen another id, its devices leave it too.
    if (made && state.nodes.some(n => zoneOf(n) === made.ZoneID)) zoneCleared(`The new zone ${made.ZoneID}`, await clearZone(made.ZoneID), "that named its id now have no zone");
  } catch (e) {
    if (!(e instanceof ApiError)) throw e;
    let zones;
    const check = async () => {
      zones = await zonesNow();
      return creating ? zones.some(z => !before.includes(z.ZoneID) && zoneIs(z, zone)) : zoneIs(zones.find(z => z.ZoneID === zone.ZoneID), zone);
    };
    if (!unsure(e)) {
      // Refused: a new zone is refused when every id up to the router's
      // highest is taken, and the listing then holds exactly those ids.
      const full = creating && await verify(async () => { zones = await zonesNow(); return zones.length > 0 && zones.every((z, i) => z.ZoneID === i); });
      if (full) {
        applyZones({ zones });
        return fail(`Not saved: the router keeps at most ${zones.length} zones (ids 0 to ${zones.length - 1}), and all are in use. Delete one first.`);
      }
      return fail(`Not saved: ${creating ? "no zone was created" : "the zone was not changed"} (${e.message}).`);
    }
    const there = await verify(check);
    if (zones) applyZones({ zones });
    if (there) {
      closeDialog($("#zone-dialog"));
      announce(`Saved, although the router reported an error (${e.message}).`);
    } else fail(there === false ? `Not saved: ${e.message}. Nothing was changed; you can try again.` : `Perhaps not saved: ${e.message}.`);
  }
}

// A modal question; resolves true for the OK button.
function ask(title, text, items, ok) {
  const dlg = $("#confirm-dialog");
  $("#confirm-title").textContent = title;
  $("#confirm-text").textContent = text;
  $("#confirm-list").replaceChildren(...items.map(t => el("li", {}, t)));
  $("#confirm-list").hidden = !items.length;
  $("button[value=ok]", dlg).textContent = ok;
  dlg.returnValue = "";
  dlg.showModal();
  return new Promise(resolve => dlg.addEventListener("close", () => resolve(dlg.returnValue === "ok"), { once: true }));
}

async function deleteZone(z) {
  const members = state.nodes.filter(n => zoneOf(n) === z.ZoneID).map(displayName);
  const what = `zone ${z.ZoneID}${z.name !== undefined ? ` “${z.name}”` : ""}`;
  if (!await ask(`Delete ${what}?`, members.length
    ? `${members.length === 1 ? "This device is" : `These ${members.length} devices are`} in it, and will have no zone until you choose another:`
    : "No device is in this zone.", members, "Delete")) return;
  const notice = $("#zones .notice");
  try {
    applyZones(await api("DELETE", "/zones", { zones: [{ ZoneID: z.ZoneID }] }));
  } catch (e) {
    if (!(e instanceof ApiError)) throw e;
    let zones;
    const there = unsure(e) ? await verify(async () => { zones = await zonesNow(); return !zones.some(x => x.ZoneID === z.ZoneID); }) : false;
    if (zones) applyZones({ zones });
    if (!there) {
      notice.textContent = there === false ? `Zone ${z.ZoneID} was not deleted: ${e.message}.` : `Zone ${z.ZoneID} was perhaps not deleted: ${e.message}.`;
      notice.hidden = false;
      return;
    }
    announce(`Zone ${z.ZoneID} was deleted, although the router reported an error (${e.message}).`);
  }
  // Once the zone is gone, its devices leave it, as the question promised.
  zoneCleared(`Deleted ${what}`, await clearZone(z.ZoneID), "now have no zone");
}

function applyZones(reply) {
  generation.zones++;
  state.zones = reply.zones;
  sectionOk("zones");
  renderZones();
  renderDevices();
}

// ---- measurement ------------------------------------------------------------

// A start from this page is watched until the measurement is over; the API
// reports no failed start, so a result that did not change tells of one.
let watch = null;
const resultOf = m => canon([m.last, m.history.length, m.history.length ? m.history[m.history.length - 1].time : null]);

function renderMeriko(m) {
  $("#meriko-state").textContent = m.measuring ? "A measurement is under way…" : m.running ? "The measurement controller is running." : "Idle.";
  $("#meriko-start").disabled = m.running || m.measuring;
  const l = m.last;
  $("#meriko-last").textContent = l.retcode === -69 ? "No measurement yet."
    : l.retcode === 0 ? `Last result: ↓ ${bps(l.down)} ↑ ${bps(l.up)}.`
    : `The last measurement failed (code ${l.retcode}).`;
  drawChart($("#meriko-chart"), m.history);
  if (!watch) return;
  if (m.running || m.measuring) { watch.seen = true; return; }
  const msg = $("#meriko-msg"), unchanged = resultOf(m) === watch.before;
  msg.hidden = !unchanged;
  msg.textContent = unchanged ? (watch.seen
    ? "The measurement ended without a result: it may have failed to start. The system log (under Support) may tell why."
    : "The router did not start the measurement.") : "";
  announce(unchanged ? msg.textContent : l.retcode === 0 ? `Measured: ↓ ${bps(l.down)} ↑ ${bps(l.up)}.`
    : `The measurement failed (code ${l.retcode}).`);
  clearInterval(watch.timer);
  watch = null;
}

// The history over time: down and up, with a time axis and Mbit/s.
function drawChart(svg, hist) {
  const NS = "http://www.w3.org/2000/svg", W = 320, H = 140, L = 50, R = 8, B = 38, T = 16;
  const node = (tag, attrs, text) => {
    const e = document.createElementNS(NS, tag);
    for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
    if (text !== undefined) e.textContent = text;
    return e;
  };
  svg.replaceChildren();
  if (!hist.length) {
    svg.append(node("text", { x: W / 2, y: H / 2, "text-anchor": "middle", class: "axis" }, "No history yet"));
    svg.setAttribute("aria-label", "Measurement history: none yet");
    return;
  }
  const mbit = v => v / 1e6;
  const top = Math.max(1, ...hist.map(h => Math.max(mbit(h.up), mbit(h.down))));
  const step = [1, 2, 5, 10, 20, 25, 50, 100, 200, 250, 500, 1000, 2000, 5000, 10000].find(s => top / s <= 4) || Math.ceil(top / 4);
  const max = Math.ceil(top / step) * step;
  const t0 = Math.min(...hist.map(h => h.time)), t1 = Math.max(...hist.map(h => h.time));
  const x = t => L + (t1 === t0 ? (W - L - R) / 2 : (t - t0) * (W - L - R) / (t1 - t0));
  const y = v => T + (H - B - T) * (1 - mbit(v) / max);
  for (let v = 0; v <= max; v += step) {
    svg.append(node("line", { x1: L, y1: y(v * 1e6), x2: W - R, y2: y(v * 1e6), class: "grid" }),
      node("text", { x: L - 4, y: y(v * 1e6) + 3, "text-anchor": "end", class: "axis" }, `${v}`));
  }
  svg.append(node("text", { x: L - 4, y: 8, "text-anchor": "end", class: "axis" }, "Mbit/s"));
  // Ticks at even steps of time, each with its date and year; the time of
  // day under it when the history spans less than two days.
  const span = t1 - t0, DATE = { year: "numeric", month: "short", day: "numeric" }, HOUR = { hour: "2-digit", minute: "2-digit", hour12: false };
  const when = t => new Date(t * 1000).toLocaleString([], { ...DATE, ...HOUR });
  const ticks = t1 === t0 ? [t0] : [t0, t0 + span / 2, t1];
  ticks.forEach((t, i) => {
    const d = new Date(t * 1000), anchor = ticks.length === 1 ? "middle" : ["start", "middle", "end"][i];
    svg.append(node("line", { x1: x(t), y1: H - B, x2: x(t), y2: H - B + 3, class: "grid" }),
      node("text", { x: x(t), y: H - B + 12, "text-anchor": anchor, class: "axis" }, d.toLocaleDateString([], DATE)));
    if (span < 2 * 86400) svg.append(node("text", { x: x(t), y: H - B + 22, "text-anchor": anchor, class: "axis" }, d.toLocaleTimeString([], HOUR)));
  });
  svg.append(node("text", { x: (L + W - R) / 2, y: H - 3, "text-anchor": "middle", class: "axis" }, "time of the measurement"));
  const pts = hist.slice().sort((a, b) => a.time - b.time);
  for (const dir of ["down", "up"]) {
    svg.append(node("polyline", { class: dir, points: pts.map(h => `${x(h.time).toFixed(1)},${y(h[dir]).toFixed(1)}`).join(" ") }));
    pts.forEach(h => svg.append(node("circle", { class: dir, cx: x(h.time).toFixed(1), cy: y(h[dir]).toFixed(1), r: 2.5 })));
  }
  const last = pts[pts.length - 1];
  svg.setAttribute("aria-label", `Measurement history: ${pts.length} measurements from ${when(t0)} to ${when(t1)}; the latest ↓ ${bps(last.down)} ↑ ${bps(last.up)}`);
}

async function startMeasurement() {
  const b = $("#meriko-start"), msg = $("#meriko-msg");
  b.disabled = true;
  msg.hidden = true;
  try {
    // The result as it is before the start, from a fresh reading.
    const before = await api("GET", "/meriko");
    if (watch) clearInterval(watch.timer);
    watch = { before: resultOf(before), seen: false, timer: setInterval(pollMeriko, 1000) };
    renderMeriko(await api("PUT", "/meriko"));
    sectionOk("meriko");
  } catch (e) {
    if (!(e instanceof ApiError)) throw e;
    sectionFailed("meriko", e);
    b.disabled = false;
  }
}

function pollMeriko() {
  load("meriko", "/meriko", renderMeriko);
}

// ---- blocked ------------------------------------------------------------------

// The blocked flows' descriptions: each UID looked up once, not the whole
// flow listing at every refresh.
async function blockedFlowNames() {
  const uids = (state.blocked ? state.blocked["blocked-flows"] : []).flatMap(o => Object.values(o).flat());
  await Promise.all(uids.filter(u => !state.flowNames.has(u)).map(async uid => {
    try {
      const f = (await api("GET", `/flows?uid=${encodeURIComponent(uid)}`)).flows[0];
      if (f) state.flowNames.set(uid, `${f.name}${f.dst_ip ? ` (${f.protocol} to ${f.dst_ip}:${f.dst_port})` : ""}`);
    } catch (e) { if (!(e instanceof ApiError)) throw e; }
  }));
}

// A schedule rule's member: a MAC and a time window.
const SCHEDULE = /^([0-9a-f]{2}(?::[0-9a-f]{2}){5});(\d{1,2}:\d{2})-(\d{1,2}:\d{2})$/i;

function renderBlocked() {
  const b = state.blocked;
  if (!b) return;
  const entries = list => list.flatMap(o => Object.entries(o));
  const flowText = uid => state.flowNames.get(uid) || `a flow no longer active (${uid})`;
  const ruleText = t => {
    const m = SCHEDULE.exec(t);
    return m ? `${nameOfMac(m[1])}, from ${m[2]} to ${m[3]}` : t;
  };
  const ruleName = k => k.split(":").join(" ");
  const nodes = b["blocked-nodes"].map(m => el("li", {}, !nodeByMac(m) ? `${m} (not a known device)`
    : nameOfMac(m) !== m ? `${nameOfMac(m)} (${m})` : `${m} (no name)`));
  const flows = entries(b["blocked-flows"]).map(([mac, uids]) =>
    el("li", {}, `${nameOfMac(mac)}: `, uids.length ? uids.map(flowText).join("; ") : "none now"));
  const rules = entries(b["block-rules"]).map(([k, v]) => el("li", {}, `${ruleName(k)}: `, v.map(ruleText).join("; ")));
  $("#blocked-body").replaceChildren(
    el("h3", {}, "Devices"), nodes.length ? el("ul", {}, nodes) : el("p", {}, "None."),
    el("h3", {}, "Applications of a device"), flows.length ? el("ul", {}, flows) : el("p", {}, "None."),
    el("h3", {}, "Rules"), rules.length ? el("ul", {}, rules) : el("p", {}, "None."));
}

// ---- support ------------------------------------------------------------------

async function showSupport(ev) {
  ev.preventDefault();
  const sec = $("#support"), out = $("#support-out"), notice = $(".notice", sec);
  const what = $("#support-what");
  out.textContent = "Loading…";
  notice.hidden = true;
  try {
    out.textContent = await call("GET", API + what.value, { asText: true });
  } catch (e) {
    if (!(e instanceof ApiError)) throw e;
    out.textContent = "";
    notice.textContent = `${what.selectedOptions[0].textContent}: ${e.message}.`;
    notice.hidden = false;
  }
}

// ---- start ----------------------------------------------------------------------

$("#device-form").addEventListener("submit", saveDevice);
$("#zone-form").addEventListener("submit", saveZone);
$("#zone-new").addEventListener("click", () => openZone(null));
$("#meriko-start").addEventListener("click", startMeasurement);
$("#support-form").addEventListener("submit", showSupport);
for (const id of ["#device-search", "#device-sort", "#device-connected"]) $(id).addEventListener("input", renderDevices);
for (const dlg of document.querySelectorAll("dialog")) {
  $(".close", dlg).addEventListener("click", () => closeDialog(dlg));
}
$("#device-dialog").addEventListener("close", () => { state.openMac = null; });
document.addEventListener("visibilitychange", () => { if (!document.hidden) refresh(); });
refresh();

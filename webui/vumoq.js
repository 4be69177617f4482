// The reference page over the Vumoq API: the router owner's view of the home
// network. Plain browser JavaScript, no libraries: read it as an example of
// how a client talks to the API and handles every kind of reply.
"use strict";

const API = document.querySelector('meta[name="vumoq-api"]').content;
const REFRESH_MS = 5000;
const TIMEOUT_MS = 20000;
const STORE_DOWN = "the router's data store is not answering";
// Resources built from the store: a 500 page from one of them is a store failure.
const STORE_RESOURCES = /\/api\/(nodes|flows|zones|policies|blocked|bw_config)$/;

const $ = (sel, root = document) => root.querySelector(sel);

// ---- talking to the API -------------------------------------------------

// `status` is the HTTP status, 0 when no reply came.
class ApiError extends Error {
  constructor(message, status = 0) { super(message); this.status = status; }
}
// A refused write (4xx) changed nothing; after a failure (5xx, no reply)
// some of it may have been stored, and the next refresh shows what was.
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

// ---- formatting -----------------------------------------------------------

function si(n, unit) {
  const steps = ["", "k", "M", "G", "T"];
  let i = 0;
  n = Number(n) || 0;
  while (Math.abs(n) >= 1000 && i < steps.length - 1) { n /= 1000; i++; }
  return `${i && n < 10 ? n.toFixed(1) : Math.round(n)} ${steps[i]}${unit}`;
}
const bytes = n => si(n, "B");
const bps = n => si(n, "bit/s");
const kbps = n => (Number(n) ? si(n * 1000, "bit/s") : "none");
const clock = d => d.toLocaleTimeString([], { hour12: false });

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

// ---- state and loading ----------------------------------------------------

const state = { nodes: [], zones: [], openMac: null, errors: [] };
// A load that started before a write may answer after it: its answer is dropped.
const generation = { nodes: 0, zones: 0 };

async function load(id, what, apply) {
  try {
    apply(await what());
    sectionOk(id);
  } catch (e) {
    if (!(e instanceof ApiError)) throw e;
    state.errors.push(e.message);
    sectionFailed(id, e);
  }
}

async function loadNodes() {
  const gen = ++generation.nodes;
  try {
    const data = await api("GET", "/nodes");
    if (gen === generation.nodes) { state.nodes = data.nodes; sectionOk("devices"); }
  } catch (e) {
    if (!(e instanceof ApiError)) throw e;
    state.errors.push(e.message);
    if (gen === generation.nodes) sectionFailed("devices", e);
  }
}

// True when the zones were read.
async function loadZones() {
  const gen = ++generation.zones;
  try {
    const data = await api("GET", "/zones");
    if (gen === generation.zones) { state.zones = data.zones; sectionOk("zones"); renderZones(); }
    return true;
  } catch (e) {
    if (!(e instanceof ApiError)) throw e;
    state.errors.push(e.message);
    if (gen === generation.zones) sectionFailed("zones", e);
    return false;
  }
}

let refreshing = false, timer = 0;

async function refresh() {
  clearTimeout(timer);
  if (refreshing) return;
  if (document.hidden) { timer = setTimeout(refresh, REFRESH_MS); return; }
  refreshing = true;
  state.errors = [];
  try {
    await Promise.all([
      Promise.all([loadNodes(), loadZones()]).then(renderDevices),
      load("meriko", () => api("GET", "/meriko"), renderMeriko),
      load("blocked", () => api("GET", "/blocked"), renderBlocked),
      loadGlobal(),
      loadFlows(),
    ]);
    const status = $("#status");
    status.classList.toggle("error", state.errors.length > 0);
    status.textContent = state.errors.length
      ? `Refresh failed at ${clock(new Date())}: ${state.errors[0]}. Trying again every ${REFRESH_MS / 1000} s.`
      : `Updated ${clock(new Date())}, every ${REFRESH_MS / 1000} s.`;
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
    state.errors.push(e.message);
    $("#uptime").textContent = "";
  }
}

// ---- devices --------------------------------------------------------------

const displayName = n => (n.UI && typeof n.UI.nickname === "string" && n.UI.nickname) || n.Pipeline.name || n.Pipeline.mac_addr;
const zoneOf = n => (n.UI && Number.isInteger(n.UI.ZoneID) ? n.UI.ZoneID : null);

function zoneName(id) {
  const z = state.zones.find(z => z.ZoneID === id);
  return z && z.name !== undefined ? z.name : `zone ${id}`;
}

function connectedText(p) {
  if (p.connected === undefined) return null;
  return p.connected === "1" ? "connected" : p.connected === "0" ? "not connected" : p.connected;
}

function renderDevices() {
  const list = $("#device-list");
  $("#device-count").textContent = lastGood.devices ? `(${state.nodes.length})` : "";
  list.replaceChildren(...state.nodes.map(n => {
    const p = n.Pipeline;
    const icon = (n.UI && typeof n.UI.icon === "string" && n.UI.icon) || (p.type || "unknown").toLowerCase().replace(/ /g, "_");
    const zone = zoneOf(n);
    const conn = connectedText(p);
    return el("li", {},
      el("button", { type: "button", class: "device", "data-mac": p.mac_addr, onclick: () => openDevice(p.mac_addr) },
        el("span", { class: "icon", title: icon }, ICONS[icon] || "?"),
        el("span", { class: "name" }, displayName(n)),
        conn && el("span", { class: p.connected === "1" ? "on" : "off" }, conn),
        el("span", { class: "meta" }, [p.type || "unknown type", p.ip_addr,
          p.wireless === true ? `Wi-Fi, signal ${p.RSSI}` : p.wireless === false ? "wired" : null].filter(Boolean).join(" · ")),
        el("span", { class: "meta" }, `↑ ${bytes(p.up)} ↓ ${bytes(p.down)}`, zone !== null ? ` · ${zoneName(zone)}` : "")));
  }));
}

function openDevice(mac) {
  const n = state.nodes.find(n => n.Pipeline.mac_addr === mac);
  if (!n) return;
  const p = n.Pipeline, dlg = $("#device-dialog"), form = $("#device-form");
  state.openMac = mac;
  $("#device-title").textContent = displayName(n);
  $("#device-sub").textContent = [p.type, p.mac_addr, p.ip_addr_list.join(", "), p.static ? "fixed address" : null,
    `limits ↑ ${kbps(p.up_limit)} ↓ ${kbps(p.down_limit)}`, `priority ${p.default_prio}`].filter(Boolean).join(" · ");
  form.nickname.value = (n.UI && typeof n.UI.nickname === "string") ? n.UI.nickname : "";
  form.nickname.placeholder = p.name || "";
  const zone = zoneOf(n);
  form.zone.replaceChildren(el("option", { value: "" }, "No zone"),
    ...state.zones.map(z => el("option", { value: z.ZoneID, selected: z.ZoneID === zone }, zoneName(z.ZoneID))));
  if (zone !== null && !state.zones.some(z => z.ZoneID === zone)) form.zone.append(el("option", { value: zone, selected: true }, `zone ${zone}`));
  $(".error", form).hidden = true;
  $("#flow-table tbody").replaceChildren();
  $("#flow-count").textContent = "";
  delete lastGood["device-dialog"];
  if (!dlg.open) dlg.showModal();
  loadFlows();
}

const PROFILE = ["optimal", "nominal", "other"];

async function loadFlows() {
  const mac = state.openMac;
  const n = mac && state.nodes.find(n => n.Pipeline.mac_addr === mac);
  if (!n) return;
  const dlg = $("#device-dialog");
  try {
    const data = await call("GET", n.Pipeline.connections);
    if (state.openMac !== mac) return;
    const flows = data.flows.slice().sort((a, b) => b.down_bytes - a.down_bytes);
    $("#flow-count").textContent = `(${flows.length})`;
    $("#flow-table tbody").replaceChildren(...flows.map(f => {
      const pol = f.policies;
      const prof = (act, opt, nom) => act === 0 ? `optimal ${kbps(opt.rate)}` : act === 1 ? `nominal ${kbps(nom.rate)}` : PROFILE[2];
      return el("tr", {},
        el("td", {}, f.name, f.group ? el("small", {}, ` ${f.group}`) : null,
          f.dst_ip ? el("div", { class: "meta" }, `${f.protocol} ${f.dst_ip}:${f.dst_port}`) : null),
        el("td", {}, prof(pol.up_profile_active, pol.up_profile_optimal, pol.up_profile_nominal), el("br"),
          prof(pol.down_profile_active, pol.down_profile_optimal, pol.down_profile_nominal)),
        el("td", {}, `↑ ${bps(f.up_bps)}`, el("br"), `↓ ${bps(f.down_bps)}`),
        el("td", {}, `↑ ${bytes(f.up_bytes)}`, el("br"), `↓ ${bytes(f.down_bytes)}`));
    }));
    lastGood["device-dialog"] = new Date();
    dlg.classList.remove("stale");
    $(".notice", dlg).hidden = true;
  } catch (e) {
    if (!(e instanceof ApiError)) throw e;
    if (state.openMac !== mac) return;
    state.errors.push(e.message);
    sectionFailed("device-dialog", e, dlg);
  }
}

async function saveDevice(ev) {
  ev.preventDefault();
  const form = ev.target, mac = state.openMac, err = $(".error", form);
  const button = $("button[type=submit]", form);
  err.hidden = true;
  button.disabled = true;
  try {
    // Start from the data as stored now, so that members this form does
    // not edit (and changes made elsewhere meanwhile) are kept.
    const q = `/nodes?mac=${encodeURIComponent(mac)}`;
    const current = (await api("GET", q)).nodes[0];
    const ui = current && current.UI && typeof current.UI === "object" && !Array.isArray(current.UI) ? { ...current.UI } : {};
    const nick = form.nickname.value.trim();
    if (nick) ui.nickname = nick; else delete ui.nickname;
    if (form.zone.value !== "") ui.ZoneID = Number(form.zone.value); else delete ui.ZoneID;
    const reply = await api("PUT", q, { Pipeline: { uid: mac }, UI: ui });
    generation.nodes++;
    for (const fresh of reply.nodes) {
      const i = state.nodes.findIndex(n => n.Pipeline.mac_addr === fresh.Pipeline.mac_addr);
      if (i >= 0) state.nodes[i] = fresh;
    }
    renderDevices();
    closeDialog($("#device-dialog"));
  } catch (e) {
    if (!(e instanceof ApiError)) throw e;
    err.textContent = unsure(e) ? `Perhaps not saved: ${e.message}.` : `Not saved: ${e.message}.`;
    err.hidden = false;
  } finally {
    button.disabled = false;
  }
}

function closeDialog(dlg) {
  if (dlg.open) dlg.close();
}

// ---- zones ------------------------------------------------------------------

function renderZones() {
  $("#zone-table tbody").replaceChildren(...state.zones.map(z => el("tr", { "data-zone": z.ZoneID },
    el("td", {}, String(z.ZoneID)),
    el("td", { class: "name" }, z.name !== undefined ? z.name : "(no name)"),
    el("td", {}, el("span", { class: "label" }, "bandwidth "), `↑ ${kbps(z["bw:up"])} ↓ ${kbps(z["bw:down"])}`),
    el("td", {}, el("span", { class: "label" }, "weight "), `↑ ${z["weight:up"] ?? "–"} ↓ ${z["weight:down"] ?? "–"}`),
    el("td", { class: "actions" },
      el("button", { type: "button", class: "edit", onclick: () => openZone(z) }, "Edit"),
      el("button", { type: "button", class: "delete", onclick: () => deleteZone(z) }, "Delete")))));
}

function openZone(z) {
  const form = $("#zone-form");
  $("#zone-title").textContent = z ? `Zone ${z.ZoneID}` : "New zone";
  form.id.value = z ? z.ZoneID : -1;
  form.name.value = z && z.name !== undefined ? z.name : "";
  for (const k of ["bw:up", "bw:down", "weight:up", "weight:down"]) {
    form.elements[k].value = z && z[k] !== undefined ? z[k] : (k.startsWith("weight") ? 1 : 0);
  }
  $(".error", form).hidden = true;
  $("#zone-dialog").showModal();
}

async function saveZone(ev) {
  ev.preventDefault();
  const form = ev.target, err = $(".error", form);
  err.hidden = true;
  // The store keeps at most 64 bytes of a name: refuse rather than cut it.
  if (new TextEncoder().encode(form.name.value).length > 64) {
    err.textContent = "The name is too long (at most 64 bytes).";
    err.hidden = false;
    return;
  }
  const zone = { ZoneID: Number(form.id.value), name: form.name.value };
  for (const k of ["bw:up", "bw:down", "weight:up", "weight:down"]) zone[k] = Number(form.elements[k].value);
  try {
    const reply = await api("PUT", "/zones", { zones: [zone] });
    applyZones(reply);
    closeDialog($("#zone-dialog"));
  } catch (e) {
    if (!(e instanceof ApiError)) throw e;
    if (unsure(e)) {
      // A failed write may still have been stored (the router lost its
      // store at the moment of the write): read before saving again, so
      // that a repeated create does not make a second zone.
      const before = new Set(state.zones.map(z => z.ZoneID));
      if (await loadZones()) {
        const stored = state.zones.find(z => (zone.ZoneID === -1 ? !before.has(z.ZoneID) : z.ZoneID === zone.ZoneID) &&
          z.name === zone.name && ["bw:up", "bw:down", "weight:up", "weight:down"].every(k => z[k] === zone[k]));
        if (stored) { renderDevices(); closeDialog($("#zone-dialog")); return; }
        err.textContent = `Not saved: ${e.message}. The zones were read again and the change is not among them.`;
      } else {
        err.textContent = `Perhaps saved: ${e.message}. Reload the zones before saving again.`;
      }
    } else {
      err.textContent = `Not saved: ${zone.ZoneID === -1 ? "no zone was created" : "the zone was not changed"} (${e.message}).`;
    }
    err.hidden = false;
  }
}

async function deleteZone(z) {
  if (!confirm(`Delete zone ${z.ZoneID}${z.name !== undefined ? ` "${z.name}"` : ""}?`)) return;
  try {
    applyZones(await api("DELETE", "/zones", { zones: [{ ZoneID: z.ZoneID }] }));
  } catch (e) {
    if (!(e instanceof ApiError)) throw e;
    const notice = $("#zones .notice");
    notice.textContent = `Zone ${z.ZoneID} was not deleted: ${e.message}.`;
    notice.hidden = false;
  }
}

function applyZones(reply) {
  generation.zones++;
  state.zones = reply.zones;
  sectionOk("zones");
  renderZones();
  renderDevices();
}

// ---- measurement ------------------------------------------------------------

function renderMeriko(m) {
  $("#meriko-state").textContent = m.measuring ? "A measurement is under way…" : m.running ? "The measurement controller is running." : "Idle.";
  $("#meriko-start").disabled = m.running || m.measuring;
  const l = m.last;
  $("#meriko-last").textContent = l.retcode === -69 ? "No measurement yet."
    : l.retcode === 0 ? `Last result: ↓ ${bps(l.down)} ↑ ${bps(l.up)}.`
    : `The last measurement failed (code ${l.retcode}).`;
  drawChart($("#meriko-chart"), m.history);
}

// The history as two lines (down and up) over the entries in file order.
function drawChart(svg, hist) {
  const NS = "http://www.w3.org/2000/svg", W = 320, H = 120, L = 44, B = 18, T = 6;
  const node = (tag, attrs, text) => {
    const e = document.createElementNS(NS, tag);
    for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
    if (text !== undefined) e.textContent = text;
    return e;
  };
  svg.replaceChildren();
  if (!hist.length) {
    svg.append(node("text", { x: W / 2, y: H / 2, "text-anchor": "middle", class: "axis" }, "No history yet"));
    return;
  }
  const max = Math.max(1, ...hist.map(h => Math.max(h.up, h.down)));
  const x = i => L + (hist.length === 1 ? (W - L) / 2 : i * (W - L - 4) / (hist.length - 1));
  const y = v => T + (H - B - T) * (1 - v / max);
  svg.append(node("line", { x1: L, y1: y(0), x2: W, y2: y(0), class: "grid" }),
    node("line", { x1: L, y1: y(max), x2: W, y2: y(max), class: "grid" }),
    node("text", { x: L - 4, y: y(max) + 4, "text-anchor": "end", class: "axis" }, bps(max).replace("bit/s", "b/s")),
    node("text", { x: L - 4, y: y(0) + 4, "text-anchor": "end", class: "axis" }, "0"));
  const when = h => new Date(h.time * 1000).toLocaleString([], { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit", hour12: false });
  svg.append(node("text", { x: L, y: H - 3, class: "axis" }, when(hist[0])));
  if (hist.length > 1) svg.append(node("text", { x: W, y: H - 3, "text-anchor": "end", class: "axis" }, when(hist[hist.length - 1])));
  for (const dir of ["down", "up"]) {
    svg.append(node("polyline", { class: dir, points: hist.map((h, i) => `${x(i).toFixed(1)},${y(h[dir]).toFixed(1)}`).join(" ") }));
    hist.forEach((h, i) => svg.append(node("circle", { class: dir, cx: x(i).toFixed(1), cy: y(h[dir]).toFixed(1), r: 2.5 },
      undefined)));
  }
}

async function startMeasurement() {
  const b = $("#meriko-start");
  b.disabled = true;
  try {
    renderMeriko(await api("PUT", "/meriko"));
    sectionOk("meriko");
  } catch (e) {
    if (!(e instanceof ApiError)) throw e;
    sectionFailed("meriko", e);
    b.disabled = false;
  }
}

// ---- blocked ------------------------------------------------------------------

function renderBlocked(b) {
  const nameOf = mac => {
    const n = state.nodes.find(n => n.Pipeline.mac_addr === mac);
    return n && displayName(n) !== mac ? `${displayName(n)} (${mac})` : mac;
  };
  const groups = (list, label) => list.flatMap(o => Object.entries(o)).map(([k, v]) =>
    el("li", {}, label(k), ": ", v.join(", ")));
  const nodes = b["blocked-nodes"], flows = groups(b["blocked-flows"], k => `flows of ${nameOf(k)}`),
    rules = groups(b["block-rules"], k => `rule ${k}`);
  $("#blocked-body").replaceChildren(
    el("h3", {}, "Devices"), nodes.length ? el("ul", {}, nodes.map(m => el("li", {}, nameOf(m)))) : el("p", {}, "None."),
    el("h3", {}, "Flows"), flows.length ? el("ul", { class: "ids" }, flows) : el("p", {}, "None."),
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
for (const dlg of document.querySelectorAll("dialog")) {
  $(".close", dlg).addEventListener("click", () => closeDialog(dlg));
}
$("#device-dialog").addEventListener("close", () => { state.openMac = null; });
document.addEventListener("visibilitychange", () => { if (!document.hidden) refresh(); });
refresh();

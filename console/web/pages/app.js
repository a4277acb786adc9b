"use strict";
// The supervisors' page: views drawn from the JSON API, kept current by the WebSocket /live.
// Every text a peer may have sent goes in through textContent, never as markup.

const view = document.getElementById("view");
const liveBadge = document.getElementById("live");
let current = { name: "", args: [] };
let nodeNames = new Map();
let chart = null;

function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === "class") e.className = v;
    else if (k === "on") for (const [ev, f] of Object.entries(v)) e.addEventListener(ev, f);
    else e.setAttribute(k, v);
  }
  for (const c of children) {
    if (c === null || c === undefined) continue;
    e.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return e;
}

function table(headers, rows) {
  const head = el("tr", {}, ...headers.map(h => typeof h === "string" ? el("th", {}, h)
    : el("th", { class: [h.num ? "num" : "", h.cls || ""].join(" ").trim() }, h.text)));
  return el("table", {}, el("thead", {}, head), el("tbody", {}, ...rows));
}

async function api(path) {
  const r = await fetch(path, { credentials: "same-origin", cache: "no-store" });
  if (r.status === 401) { location.href = "/login"; throw new Error("login"); }
  if (r.status === 404) return null;
  if (!r.ok) throw new Error(path + ": " + r.status);
  return r.json();
}

function fmtTime(iso) {
  if (!iso) return "";
  const d = new Date(iso);
  if (isNaN(d)) return iso;
  const p = n => String(n).padStart(2, "0");
  return `${p(d.getDate())}.${p(d.getMonth() + 1)}.${d.getFullYear()} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}
function temp(v) { return v === null || v === undefined ? "—" : v + " °C"; }
function yesNo(v, yes, no) { return v === null || v === undefined ? "—" : (v ? yes : no); }
// Circuits, zones and boilers come keyed by their number ("1", "2", ...): in that order.
function numbered(o) {
  return Object.entries(o || {}).map(([k, v]) => [Number(k), v]).sort((a, b) => a[0] - b[0]);
}
function nodeName(n) {
  if (n === 0) return "этот узел";
  return nodeNames.get(n) || ("узел " + n);
}
function deviceLink(node, type, number) { return `#device/${node}/${type}/${number}`; }

async function loadNodes() {
  try {
    const nodes = await api("/api/nodes");
    nodeNames = new Map(nodes.map(n => [n.node, n.name]));
  } catch (e) { /* names are a nicety */ }
}

// --- Аварии
function alarmRow(a, fresh) {
  const tr = el("tr", { class: "alarm" + (fresh ? " new" : "") },
    el("td", {}, fmtTime(a.time)),
    el("td", {}, nodeName(a.node)),
    el("td", {}, a.type ? `${a.type} № ${a.number}` : "—"),
    el("td", {}, a.text));
  if (a.type) {
    tr.classList.add("link");
    tr.addEventListener("click", () => { location.hash = deviceLink(a.node, a.type, a.number); });
  }
  return tr;
}
async function showAlarms() {
  const alarms = await api("/api/alarms");
  view.replaceChildren(el("h2", {}, "Аварии"),
    alarms.length ? table(["Время", "Узел", "Контроллер", "Текст"], alarms.map(a => alarmRow(a)))
                  : el("p", { class: "muted", id: "noalarms" }, "Аварий нет"));
}
function liveAlarm(a) {
  if (current.name !== "alarms") return;
  const body = view.querySelector("tbody");
  if (!body) { showAlarms(); return; }
  body.prepend(alarmRow(a, true));
}

// --- Тепловые пункты, Зоны
async function showPoints() {
  const points = await api("/api/points");
  const rows = points.filter(p => p.type !== "KEL-06").map(p => {
    const tr = el("tr", { class: "link" + (p.alarm ? " alarm" : ""), "data-device": `${p.node}/${p.type}/${p.number}` },
      el("td", {}, p.nodeName || nodeName(p.node)),
      el("td", {}, p.building),
      el("td", {}, p.type),
      el("td", { class: "num" }, p.number),
      el("td", {}, p.alarm ? "авария" : "норма"));
    tr.addEventListener("click", () => { location.hash = deviceLink(p.node, p.type, p.number); });
    return tr;
  });
  view.replaceChildren(el("h2", {}, "Тепловые пункты"),
    rows.length ? table(["Узел", "Здание", "Прибор", { text: "Номер", num: true }, "Состояние"], rows)
                : el("p", { class: "muted" }, "Список пуст"));
}
async function showZones() {
  const zones = await api("/api/zones");
  const rows = zones.map(z => {
    const tr = el("tr", { class: "link" + (z.alarm ? " alarm" : "") },
      el("td", {}, z.nodeName || nodeName(z.node)),
      el("td", {}, z.building),
      el("td", {}, z.floor),
      el("td", {}, z.name || ("зона " + z.zone)),
      el("td", { class: "num" }, temp(z.minimum)),
      el("td", { class: "num" }, temp(z.average)),
      el("td", { class: "num" }, temp(z.maximum)));
    tr.addEventListener("click", () => { location.hash = deviceLink(z.node, z.type, z.number); });
    return tr;
  });
  view.replaceChildren(el("h2", {}, "Зоны"),
    rows.length ? table(["Узел", "Здание", "Этаж", "Зона", { text: "мин.", num: true }, { text: "сред.", num: true },
                         { text: "макс.", num: true }], rows)
                : el("p", { class: "muted" }, "Список пуст"));
}
function livePoint(d) {
  const row = view.querySelector(`tr[data-device="${d.node}/${d.type}/${d.number}"]`);
  if (!row) return;
  const alarm = Boolean(d.alarm);
  row.classList.toggle("alarm", alarm);
  row.lastChild.textContent = alarm ? "авария" : "норма";
}

// --- Контроллер
function card(title, pairs, extra) {
  const dl = el("dl");
  for (const [k, v, cls] of pairs) dl.append(el("dt", {}, k), el("dd", cls ? { class: cls } : {}, v));
  return el("div", { class: "card" }, el("h3", {}, title), dl, extra || null);
}
function valveText(v) {
  return v === 1 ? "открывается" : v === -1 ? "закрывается" : v === 0 ? "стоит" : "—";
}
function renderDevice(args, d) {
  const [node, type, number] = args;
  const building = d && d.building ? d.building + (d.buildingNumber ? ` (здание ${d.buildingNumber})` : "") : "";
  const parts = [el("h2", {}, building ? `${building} — ${type} № ${number}` : `${type} № ${number}`),
                 el("p", { class: "muted" }, nodeName(Number(node)) + (d && d.lastHeard ? ", данные от " + fmtTime(d.lastHeard) : ""))];
  if (!d || !d.active) parts.push(el("p", { class: "nodata", id: "nodata" }, "нет данных"));
  if (!d) { view.replaceChildren(...parts); return; }
  if (d.alarms && d.alarms.length) parts.push(el("p", { class: "alarm" }, "Аварии контроллера: " + d.alarms.join(", ")));
  const cards = el("div", { class: "cards" });
  if (d.type === "KEL-06") {
    parts.push(el("p", {}, `Этаж: ${d.floor || "—"} (${d.floorNumber})`));
    const rows = numbered(d.zones).map(([n, z]) => el("tr", {},
      el("td", {}, z.name || ("зона " + (z.zone || n))), el("td", { class: "num" }, temp(z.temperature)),
      el("td", { class: "num" }, temp(z.setPoint)), el("td", {}, z.heating ? "нагрев" : "—"),
      el("td", { class: "hide-narrow" }, z.weekend ? "выходной" : "")));
    parts.push(el("h3", {}, "Зоны"), table(["Зона", { text: "Темп.", num: true }, { text: "Уставка", num: true }, "Нагрев", { text: "", cls: "hide-narrow" }], rows));
    view.replaceChildren(...parts);
    return;
  }
  cards.append(card("Общие", [["Улица", temp(d.outsideTemperature)],
                              ["Режим", d.mode && d.mode.stopped ? "стоп" : d.mode && d.mode.weekend ? "выходной" : "рабочий"],
                              ["ПО", d.software]]));
  for (const [n, c] of numbered(d.circuits)) {
    const curve = c.curve === 11 && c.setPointAtPlus8 !== undefined
      ? `пользовательская (+8: ${c.setPointAtPlus8}, −8: ${c.setPointAtMinus8})` : String(c.curve) + (c.curveByReturn ? " по обратке" : "");
    const pumps = "1: " + yesNo(c.pump1, "работает", "стоит") + (c.pump2 !== null && c.pump2 !== undefined ? ", 2: " + yesNo(c.pump2, "работает", "стоит") : "");
    const pairs = [["Подача", temp(c.supply)], ["Обратка", temp(c.return)], ["Кривая", curve],
                   ["Минимум", temp(c.minimum)], ["Насосы", pumps, c.pumpAlarm ? "alarm" : ""]];
    if (c.valve !== undefined) pairs.push(["Клапан", valveText(c.valve) + (c.valveAlarm ? ", авария" : ""), c.valveAlarm ? "alarm" : ""]);
    if (c.off) pairs.push(["Контур", "отключен"]);
    const trend = el("a", { href: `#trends/${d.node}/${d.type}/${d.number}/${n}` }, "тренд");
    cards.append(card(`${n} контур${c.name ? ": " + c.name : ""}`, pairs, el("p", {}, trend)));
  }
  if (d.hotWater) {
    const w = d.hotWater;
    cards.append(card("ГВС" + (w.name ? ": " + w.name : ""), [["Температура", temp(w.temperature)], ["Уставка", temp(w.setPoint)],
      ["Рециркуляция", temp(w.recirculation)], ["Насос ГВС", yesNo(w.pump, "работает", "стоит")],
      ["Насос рецирк.", yesNo(w.recirculationPump, "работает", "стоит")]]));
  }
  if (d.boilerRoom) {
    const b = d.boilerRoom;
    const pairs = [["Подача", temp(b.supply)], ["Обратка", temp(b.return)], ["Уставка", b.setPoint === null ? "адаптивная" : temp(b.setPoint)]];
    for (const [n, k] of numbered(b.boilers))
      pairs.push([`Котел ${n}`, `горелка ${k.burner ? "вкл" : "выкл"}, 2 ст. ${k.stage2 ? "вкл" : "выкл"}, насос ${k.pump ? "вкл" : "выкл"}, ${k.modulation}\u00a0%`]);
    cards.append(card("Котельная", pairs));
  }
  if (d.makeUp) {
    const m = d.makeUp, p = d.pressureAlarm || {};
    const pairs = [["Клапан", yesNo(m.valve, "открыт", "закрыт")],
                   ["Подпитка", m.impossible ? "невозможна" : m.required ? "нужна" : "не нужна", m.impossible ? "alarm" : ""],
                   ["Время", m.time + "\u00a0с"], ["Подпиток", String(m.count)],
                   ["Теплонос.", p.heatCarrier ? "авария давления" : "норма", p.heatCarrier ? "alarm" : ""],
                   ["Газ", p.gas ? "авария давления" : "норма", p.gas ? "alarm" : ""]];
    for (const [code, bar] of numbered(d.pressures)) pairs.push([`Датчик ${code}`, bar + "\u00a0бар"]);
    cards.append(card("Подпитка и давление", pairs));
  }
  parts.push(cards);
  view.replaceChildren(...parts);
}
async function showDevice(args) {
  const [node, type, number] = args;
  renderDevice(args, await api(`/api/device/${encodeURIComponent(node)}/${encodeURIComponent(type)}/${encodeURIComponent(number)}`));
}

// --- Тренды
function localInput(date) {
  const p = n => String(n).padStart(2, "0");
  return `${date.getFullYear()}-${p(date.getMonth() + 1)}-${p(date.getDate())}T${p(date.getHours())}:${p(date.getMinutes())}`;
}
async function showTrends(args) {
  const points = (await api("/api/points")).filter(p => p.type !== "KEL-06");
  const select = el("select", { id: "trend-device" }, ...points.map(p =>
    el("option", { value: `${p.node}/${p.type}/${p.number}` }, `${p.building || "—"} (${p.type} № ${p.number}, ${p.nodeName || nodeName(p.node)})`)));
  const circuit = el("select", { id: "trend-circuit" }, ...[1, 2, 3, 4, 5, 6, 7, 8].map(n => el("option", { value: n }, n)));
  const now = new Date();
  const from = el("input", { id: "trend-from", type: "datetime-local", value: localInput(new Date(now - 86400000)) });
  const to = el("input", { id: "trend-to", type: "datetime-local", value: localInput(new Date(now.getTime() + 60000)) });
  if (args.length >= 4) { select.value = args.slice(0, 3).join("/"); circuit.value = args[3]; }
  const status = el("p", { class: "muted", id: "trend-status" });
  const canvas = el("canvas", { id: "trend-chart" });
  const form = el("form", { class: "ask" },
    el("label", {}, "Контроллер", select), el("label", {}, "Контур", circuit),
    el("label", {}, "начиная с", from), el("label", {}, "заканчивая по", to),
    el("button", { id: "trend-show", type: "submit" }, "Показать"));
  form.addEventListener("submit", async ev => {
    ev.preventDefault();
    const [node, type, number] = select.value.split("/");
    const q = new URLSearchParams({ node, type, number, circuit: circuit.value,
                                    from: new Date(from.value).getTime(), to: new Date(to.value).getTime() });
    status.textContent = "Загрузка…";
    try {
      const t = await api("/api/trend?" + q);
      drawTrend(canvas, t);
      const n = t.supply.length + t.return.length + t.outsideTemperature.length;
      status.textContent = n ? `Точек: ${n}` : "Нет данных за этот период";
    } catch (e) { status.textContent = "Ошибка: " + e.message; }
  });
  view.replaceChildren(el("h2", {}, "Тренды"), points.length ? form : el("p", { class: "muted" }, "Нет контроллеров"),
                       status, el("div", { class: "chart" }, canvas));
  if (args.length >= 4) form.requestSubmit();
}
function drawTrend(canvas, t) {
  if (chart) chart.destroy();
  const series = (pts) => pts.map(([x, y]) => ({ x, y }));
  const p = n => String(n).padStart(2, "0");
  chart = new Chart(canvas, {
    type: "line",
    data: { datasets: [
      { label: "Подача", data: series(t.supply), borderColor: "#c62828", backgroundColor: "#c62828", spanGaps: false },
      { label: "Обратка", data: series(t.return), borderColor: "#1565c0", backgroundColor: "#1565c0", spanGaps: false },
      { label: "Улица", data: series(t.outsideTemperature), borderColor: "#2e7d32", backgroundColor: "#2e7d32", spanGaps: false }] },
    options: { animation: false, parsing: false, maintainAspectRatio: false, pointRadius: 0, borderWidth: 2,
      elements: { point: { radius: 0 } },
      scales: { x: { type: "linear", ticks: { maxTicksLimit: 8, callback: v => { const d = new Date(v); return `${p(d.getDate())}.${p(d.getMonth() + 1)} ${p(d.getHours())}:${p(d.getMinutes())}`; } } },
                y: { title: { display: true, text: "°C" } } },
      plugins: { tooltip: { callbacks: { title: items => items.length ? fmtTime(new Date(items[0].parsed.x).toISOString()) : "" } } } }
  });
}

// --- Узлы, События
async function showNodes() {
  const nodes = await api("/api/nodes");
  nodeNames = new Map(nodes.map(n => [n.node, n.name]));
  const rows = nodes.map(n => el("tr", { class: n.connected ? "" : "alarm" },
    el("td", { class: "num" }, n.node), el("td", {}, n.name), el("td", {}, n.address),
    el("td", { class: n.connected ? "on" : "" }, n.connected ? "на связи" : "нет связи")));
  view.replaceChildren(el("h2", {}, "Узлы"),
    rows.length ? table([{ text: "Номер", num: true }, "Название", "Адрес", "Связь"], rows) : el("p", { class: "muted" }, "GSM-узлов нет"));
}
async function showEvents() {
  const events = await api("/api/events");
  const rows = events.map(e => el("tr", {}, el("td", { class: "num" }, fmtTime(e.time)), el("td", {}, e.text)));
  view.replaceChildren(el("h2", {}, "События"), table(["Время", "Событие"], rows));
}

// --- Navigation
const views = { alarms: showAlarms, points: showPoints, zones: showZones, device: showDevice, trends: showTrends,
                nodes: showNodes, events: showEvents };
async function route() {
  const [name, ...args] = (location.hash.slice(1) || "alarms").split("/").map(decodeURIComponent);
  const show = views[name] || showAlarms;
  current = { name: views[name] ? name : "alarms", args };
  watch();
  for (const a of document.querySelectorAll("#nav a"))
    a.classList.toggle("current", a.dataset.view === current.name || (current.name === "device" && a.dataset.view === "points"));
  try { await show(args); } catch (e) { if (e.message !== "login") view.replaceChildren(el("p", { class: "error" }, "Ошибка: " + e.message)); }
}
window.addEventListener("hashchange", route);

// --- Live
// Every page gets the alarms; the console sends of the controllers only what the view shows:
// the heating-point list their alarm lamps, a controller's page that controller.
let retry = 1000;
let live = null;
function watch() {
  if (!live || live.readyState !== WebSocket.OPEN) return;
  const [node, type, number] = current.args;
  live.send(JSON.stringify(current.name === "device" ? { watch: "device", node: Number(node), type, number: Number(number) }
                           : current.name === "points" ? { watch: "states" } : { watch: "alarms" }));
}
function connectLive() {
  const ws = new WebSocket((location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/live");
  live = ws;
  ws.binaryType = "arraybuffer";
  const utf8 = new TextDecoder();
  ws.onopen = () => { retry = 1000; liveBadge.textContent = "на связи"; liveBadge.className = "online"; watch(); };
  ws.onmessage = ev => {
    const m = JSON.parse(typeof ev.data === "string" ? ev.data : utf8.decode(ev.data));
    if (m.alarm) liveAlarm(m.alarm);
    for (const d of m.devices || []) {
      if (current.name === "device" && current.args[0] == d.node && current.args[1] === d.type && current.args[2] == d.number)
        renderDevice(current.args, d);
    }
    if (current.name === "points") for (const s of m.states || []) livePoint(s);
  };
  ws.onclose = () => {
    liveBadge.textContent = "нет связи, переподключение…"; liveBadge.className = "offline";
    setTimeout(async () => {
      // A session that ended sends the page to the login.
      try { await api("/api/nodes"); } catch (e) { if (e.message === "login") return; }
      connectLive();
    }, retry);
    retry = Math.min(retry * 2, 10000);
  };
}

loadNodes().then(route);
connectLive();

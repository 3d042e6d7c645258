// The tank list's live readings: each tank's last reading as the service handled it, from
// GET /kesto-server/tankCapacity/live, asked every 2 seconds while the page is visible (the
// answer comes from the service's memory; see the README for the measured cost and why the
// page polls rather than holding a stream open). The age of each reading is counted every
// second on the service's clock ("now" of the answer), not the browser's. A tank whose last
// reading did not convert is marked; tanks that send readings but have no table get rows of
// their own. app.js calls kestoLive.listed after it has drawn the list.
(function () {
  "use strict";

  var URL = "/kesto-server/tankCapacity/live";
  var POLL_MS = 2000;
  // Readings older than this are shown as stale: the tank has stopped reporting.
  var STALE_MS = 10 * 60 * 1000;
  var OUTCOMES = {
    converted: "已换算",
    no_table: "无罐容表",
    no_row: "罐容表无此高度",
    level_not_number: "液位非数字",
    not_finite: "换算结果无效",
    publish_failed: "发送消息队列失败"
  };

  var STANDARD = {
    no_temperature: "读数没有油温",
    temperature_not_number: "油温不是数字",
    temperature_out_of_range: "油温超出计量表范围",
    density_out_of_range: "密度超出计量表范围",
    not_finite: "标准体积不是有限数"
  };

  var live = {
    project: null,
    body: null,
    readings: {},   // tank → last reading
    skew: 0,        // service clock − browser clock, ms
    answered: false,
    seq: 0,
    timer: null,
    status: null
  };

  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }
  function num(v) {
    if (v === null || v === undefined) return "—";
    return String(Math.round(v * 1000) / 1000);
  }
  function serviceNow() { return Date.now() + live.skew; }
  function age(ms) {
    var s = Math.max(0, Math.floor((serviceNow() - ms) / 1000));
    if (s < 5) return "刚刚";
    if (s < 60) return s + " 秒前";
    if (s < 3600) return Math.floor(s / 60) + " 分钟前";
    if (s < 86400) return Math.floor(s / 3600) + " 小时前";
    return Math.floor(s / 86400) + " 天前";
  }

  function statusLine() {
    if (!live.status) {
      live.status = el("div", "muted");
      live.status.id = "live-status";
      var table = document.getElementById("tanks");
      table.parentNode.insertBefore(live.status, table.nextSibling);
    }
    return live.status;
  }

  function cells(tr) {
    var c = tr.querySelector("td.live-level");
    if (!c) {
      ["live-level", "live-tj", "live-mass", "live-temp std", "live-tj20 std", "live-mass20 std", "live-state"].forEach(
        function (cls) { tr.appendChild(el("td", cls, "")); });
    }
    return {
      level: tr.querySelector("td.live-level"),
      tj: tr.querySelector("td.live-tj"),
      mass: tr.querySelector("td.live-mass"),
      temp: tr.querySelector("td.live-temp"),
      tj20: tr.querySelector("td.live-tj20"),
      mass20: tr.querySelector("td.live-mass20"),
      state: tr.querySelector("td.live-state")
    };
  }

  // [short text for the cell, the whole story for its tooltip]
  function stateText(r) {
    if (r.outcome === "converted") return [age(r.time) + "更新", "已换算，" + age(r.time) + "更新"];
    var why = OUTCOMES[r.outcome] || r.outcome;
    var last = r.convertedTime === null || r.convertedTime === undefined ? "从未换算成功" : "上次换算成功：" + age(r.convertedTime);
    return ["未换算：" + why + "，" + age(r.time), "未换算：" + why + "（" + age(r.time) + "；" + last + "）"];
  }

  function fill(tr, r) {
    var c = cells(tr);
    if (!r) {
      delete tr.dataset.live;
      c.level.textContent = c.tj.textContent = c.mass.textContent = "—";
      c.temp.textContent = c.tj20.textContent = c.mass20.textContent = "—";
      c.tj20.title = "";
      c.state.textContent = live.answered ? "无实时数据" : "";
      c.state.title = "";
      c.state.className = "live-state muted";
      return;
    }
    c.level.textContent = num(r.level);
    c.tj.textContent = num(r.TJ);
    c.mass.textContent = num(r.zhiliang);
    // Standard values: only readings converted with them enabled carry "standard".
    c.temp.textContent = num(r.temperature);
    c.tj20.textContent = num(r.TJ20);
    c.mass20.textContent = num(r.zhiliang20);
    c.tj20.title = r.standard ? (r.standard === "computed" ? "VCF20 " + r.VCF20 : "无标准体积：" + (STANDARD[r.standard] || r.standard)) : "";
    var text = stateText(r);
    c.state.textContent = text[0];
    c.state.title = text[1];
    var stale = serviceNow() - r.time > STALE_MS;
    tr.dataset.live = r.outcome === "converted" ? (stale ? "stale" : "ok") : "failed";
    c.state.className = "live-state " + (r.outcome === "converted" ? (stale ? "muted" : "ok") : "bad");
  }

  // Rows of tanks that report but have no table in the list.
  function tableless(tank) {
    var tr = el("tr", "");
    tr.dataset.tank = tank;
    tr.dataset.liveOnly = "1";
    tr.appendChild(el("td", "", tank));
    var none = el("td", "muted", "没有罐容表");
    none.colSpan = 6;
    tr.appendChild(none);
    live.body.appendChild(tr);
    return tr;
  }

  function render() {
    if (!live.body) return;
    var seen = {};
    Array.prototype.forEach.call(live.body.querySelectorAll("tr"), function (tr) {
      var tank = tr.dataset.tank;
      if (tank === undefined) return;
      if (tr.dataset.liveOnly && !live.readings[tank]) {
        tr.parentNode.removeChild(tr);
        return;
      }
      seen[tank] = true;
      fill(tr, live.readings[tank]);
    });
    Object.keys(live.readings).sort().forEach(function (tank) {
      if (!seen[tank]) fill(tableless(tank), live.readings[tank]);
    });
  }

  function poll() {
    if (!live.project || document.hidden) return;
    var project = live.project, seq = ++live.seq;
    fetch(URL, { headers: { "x-request-project": project } }).then(function (res) {
      if (!res.ok) throw new Error("HTTP " + res.status);
      return res.json();
    }).then(function (data) {
      if (project !== live.project || seq !== live.seq) return;
      live.skew = data.now - Date.now();
      live.readings = {};
      var standard = false;
      (data.readings || []).forEach(function (r) { live.readings[r.tank] = r; if (r.standard) standard = true; });
      // The standard columns are shown once a reading carries standard values (the setting on).
      document.getElementById("tanks").classList.toggle("standard", standard);
      live.answered = true;
      statusLine().textContent = "实时数据每 " + POLL_MS / 1000 + " 秒更新；" + data.readings.length + " 个油罐有实时数据";
      render();
    }).catch(function (e) {
      if (project !== live.project) return;
      statusLine().textContent = "实时数据获取失败：" + e.message + "（稍后重试）";
    });
  }

  function tick() {
    if (!live.body) return;
    Array.prototype.forEach.call(live.body.querySelectorAll("tr"), function (tr) {
      var r = live.readings[tr.dataset.tank];
      if (r) fill(tr, r);
    });
  }

  window.kestoLive = {
    // The list of `project` has been drawn into `body`: add the live cells to its rows.
    listed: function (body, project) {
      if (project !== live.project) {
        live.project = project;
        live.readings = {};
        live.answered = false;
      }
      live.body = body;
      render();
      if (!live.timer) {
        live.timer = setInterval(poll, POLL_MS);
        setInterval(tick, 1000);
        document.addEventListener("visibilitychange", function () { if (!document.hidden) poll(); });
      }
      poll();
    }
  };
})();

// The detail view's table versions: the tables that uploads and restores replaced, a chosen
// version's curve drawn over the current one with their difference, its restore (after a
// confirmation naming both tables) and the current table as a CSV file. app.js calls
// kestoHistory.show(project, tank, table) whenever its detail view shows a tank.
(function () {
  "use strict";

  var BASE = "/kesto-server/tankCapacity";
  var $ = function (id) { return document.getElementById(id); };
  var view = { project: "", tank: "", current: null, versions: [], chosen: null, chart: null, seq: 0 };

  function fmtTime(ms) {
    if (ms === null || ms === undefined) return "—";
    return new Date(ms + 8 * 3600 * 1000).toISOString().slice(0, 19).replace("T", " ");
  }
  function fmtNum(v) { return v === null || v === undefined ? "—" : String(v); }
  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }
  function tankPath(tank) { return BASE + "/" + encodeURIComponent(tank); }

  function request(method, path, body) {
    var opts = { method: method, headers: { "x-request-project": view.project } };
    if (body) opts.body = body;
    return fetch(path, opts).then(function (res) {
      return res.text().then(function (text) {
        var data = null;
        try { data = JSON.parse(text); } catch (e) { /* not JSON */ }
        if (!res.ok) throw new Error(data && data.message ? data.message : "HTTP " + res.status);
        return data;
      });
    });
  }

  // "版本 <short id>（上传时间 …，上传人 …）" / "当前版本（…）"
  function describe(label, t) {
    return label + "（上传时间 " + fmtTime(t.uploadTime) + "，上传人 " + (t.userName || t.userId || "—") + "，" +
      (Array.isArray(t.rows) ? t.rows.length : t.rows) + " 行）";
  }
  function shortId(id) { return id.slice(-8); }
  function actionText(by) {
    return by.action === "restore" ? "恢复" + (by.restoredVersion ? "版本 " + shortId(by.restoredVersion) : "") : "上传";
  }

  // ---------- overlay: current and chosen curves by height, and their volume difference

  function overlayData(current, version) {
    var byH = {}, hs = [];
    function add(rows, k) {
      rows.forEach(function (r) {
        var key = String(r[0]);
        if (!byH[key]) { byH[key] = [r[0], null, null]; hs.push(byH[key]); }
        byH[key][k] = r[1];  // the last row of a height, as the table's curve shows it
      });
    }
    add(current, 1);
    add(version, 2);
    hs.sort(function (a, b) { return a[0] - b[0]; });
    var xs = [], cur = [], ver = [], diff = [];
    hs.forEach(function (p) {
      xs.push(p[0]);
      cur.push(p[1]);
      ver.push(p[2]);
      diff.push(p[1] !== null && p[2] !== null ? p[2] - p[1] : null);
    });
    return [xs, cur, ver, diff];
  }

  function drawOverlay(current, version, unit) {
    var box = $("compare-chart");
    if (view.chart) view.chart.destroy();
    view.chart = null;
    box.textContent = "";
    var data = overlayData(current.rows, version.rows);
    if (!data[0].length) {
      box.appendChild(el("div", "muted", "没有数据行"));
      return;
    }
    var opts = {
      width: Math.max(320, box.clientWidth || 640),
      height: 300,
      scales: { x: { time: false }, d: {} },
      axes: [{ label: "液位高度（" + unit + "）" }, { label: "容积", size: 80 }, { scale: "d", side: 1, label: "容积差（版本−当前）", size: 80, grid: { show: false } }],
      series: [
        { label: "高度" },
        { label: "当前", stroke: "#1f77b4", width: 1.5, spanGaps: true, points: { show: false } },
        { label: "版本 " + shortId(version.versionId), stroke: "#e67e22", width: 2, dash: [6, 4], spanGaps: true,
          points: { show: false } },
        { label: "容积差", scale: "d", stroke: "#8e24aa", width: 1, spanGaps: false, points: { show: false } }
      ]
    };
    view.chart = new uPlot(opts, data, box);
    var same = 0, changed = 0;
    data[3].forEach(function (d) { if (d === 0) same++; else if (d !== null) changed++; });
    $("compare-meta").textContent = "对比：" + describe("当前版本", current) + " 与 " +
      describe("版本 " + shortId(version.versionId), version) + "；相同高度中 " + changed + " 个容积不同，" +
      same + " 个相同；只在一方出现的高度 " + (data[0].length - same - changed) + " 个";
  }

  // ---------- list

  function renderList(data) {
    var body = $("versions").querySelector("tbody");
    body.textContent = "";
    view.versions = data.versions;
    $("versions-status").textContent = data.versions.length
      ? "共 " + data.versions.length + " 个历史版本" + (data.more ? "（只列出最新的 " + data.versions.length + " 个）" : "")
      : "没有历史版本";
    data.versions.forEach(function (v) {
      var tr = el("tr");
      tr.dataset.version = v.id;
      if (view.chosen && view.chosen.versionId === v.id) tr.className = "selected";
      [shortId(v.id), fmtTime(v.replacedAt), (v.replacedBy.userName || v.replacedBy.userId || "—") + "（" + actionText(v.replacedBy) + "）",
       fmtTime(v.uploadTime), v.userName || v.userId || "—", fmtNum(v.rows),
       fmtNum(v.heightMin) + " – " + fmtNum(v.heightMax)].forEach(function (t) { tr.appendChild(el("td", "", t)); });
      tr.appendChild(el("td", v.current ? "ok" : "", v.current ? "与当前相同" : ""));
      tr.title = "版本ID " + v.id + "，替换来源 " + (v.replacedBy.clientAddress || "—");
      tr.addEventListener("click", function () { choose(v.id); });
      body.appendChild(tr);
    });
  }

  function choose(id) {
    var seq = ++view.seq;
    Array.prototype.forEach.call($("versions").querySelectorAll("tbody tr"), function (tr) {
      tr.className = tr.dataset.version === id ? "selected" : "";
    });
    $("compare-meta").textContent = "加载版本中…";
    $("restore-button").disabled = true;
    return request("GET", tankPath(view.tank) + "/versions/" + encodeURIComponent(id)).then(function (v) {
      if (seq !== view.seq) return;
      view.chosen = v;
      drawOverlay(view.current, v, view.current.type === "cm" ? "厘米" : "毫米");
      $("restore-button").disabled = false;
      $("restore-button").textContent = "恢复为版本 " + shortId(id);
    }).catch(function (e) {
      if (seq === view.seq) $("compare-meta").textContent = "加载版本失败：" + e.message;
    });
  }

  function restore() {
    var v = view.chosen, cur = view.current;
    if (!v || !cur) return;
    var out = $("restore-result");
    var up = $("upload-form");
    var userId = up ? up.elements.userId.value.trim() : "", userName = up ? up.elements.userName.value.trim() : "";
    if (!userId || !userName) {
      out.className = "bad";
      out.textContent = "请先在上传表单中填写用户ID和姓名（记录为恢复人）";
      return;
    }
    var text = "确定恢复油罐 " + view.tank + " 的罐容表？\n\n当前：" + describe("当前版本", cur) + "\n恢复为：" +
      describe("版本 " + shortId(v.versionId), v) + "\n\n当前版本将先保存为历史版本。";
    if (!window.confirm(text)) {
      out.className = "muted";
      out.textContent = "已取消恢复";
      return;
    }
    var body = new URLSearchParams();
    body.set("userId", userId);
    body.set("userName", userName);
    out.className = "";
    out.textContent = "恢复中…";
    $("restore-button").disabled = true;
    request("POST", tankPath(view.tank) + "/versions/" + encodeURIComponent(v.versionId) + "/restore", body).then(function () {
      out.className = "ok";
      out.textContent = "已恢复为版本 " + shortId(v.versionId);
      var page = window.kestoPage;
      if (page) return page.loadTanks().then(function () { return page.selectTank(view.tank); });
    }).catch(function (e) {
      out.className = "bad";
      out.textContent = "恢复失败：" + e.message;
      $("restore-button").disabled = false;
    });
  }

  // ---------- entry from the detail view

  function show(project, tank, table) {
    var changed = project !== view.project || tank !== view.tank;
    view.project = project;
    view.tank = tank;
    view.current = table;
    view.seq++;
    if (changed) {
      view.chosen = null;
      $("restore-result").textContent = "";
    }
    $("history-panel").hidden = false;
    var link = $("csv-download");
    if (table) {
      link.hidden = false;
      link.href = tankPath(tank) + "?format=csv&x-request-project=" + encodeURIComponent(project);
      link.setAttribute("download", tank + ".csv");
    } else {
      link.hidden = true;
    }
    if (view.chart) { view.chart.destroy(); view.chart = null; }
    $("compare-chart").textContent = "";
    $("compare-meta").textContent = table ? "选择一个历史版本，与当前罐容表对比" : "";
    $("restore-button").disabled = true;
    $("restore-button").textContent = "恢复此版本";
    $("versions-status").textContent = "加载历史版本中…";
    var wanted = view.chosen && !changed ? view.chosen.versionId : null;
    view.chosen = null;
    return request("GET", tankPath(tank) + "/versions").then(function (data) {
      if (view.tank !== tank || view.project !== project) return;
      renderList(data);
      if (wanted && table && data.versions.some(function (v) { return v.id === wanted; })) return choose(wanted);
    }).catch(function (e) {
      if (view.tank !== tank) return;
      $("versions").querySelector("tbody").textContent = "";
      $("versions-status").textContent = /未找到/.test(e.message) ? "没有历史版本" : "加载历史版本失败：" + e.message;
    });
  }

  document.addEventListener("DOMContentLoaded", function () {
    $("restore-button").addEventListener("click", restore);
  });
  window.kestoHistory = { show: show };
})();

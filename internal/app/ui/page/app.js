// The capacity table page: tanks of a project, a table's curve with its findings, a trial
// conversion, and an upload previewed before it is sent. Talks only to this service.
(function () {
  "use strict";

  var BASE = "/kesto-server/tankCapacity";
  var $ = function (id) { return document.getElementById(id); };
  var state = { project: "default", tank: "", chart: null, preview: null, previewRows: null, checkSeq: 0 };
  window.kestoTimings = {};

  // ---------- helpers

  function fmtTime(ms) {
    if (ms === null || ms === undefined) return "—";
    // China Standard Time, as the upload's measuring time is written.
    return new Date(ms + 8 * 3600 * 1000).toISOString().slice(0, 19).replace("T", " ");
  }
  function fmtNum(v) { return v === null || v === undefined ? "—" : String(v); }
  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }
  function nowCST() { return fmtTime(Date.now()); }

  function request(method, path, body) {
    var opts = { method: method, headers: { "x-request-project": state.project } };
    if (body) opts.body = body;
    return answer(fetch(path, opts));
  }
  // The JSON of a fetch's answer, or an error with the service's message.
  function answer(pending) {
    return pending.then(function (res) {
      return res.text().then(function (text) {
        var data = null;
        try { data = JSON.parse(text); } catch (e) { /* not JSON */ }
        if (!res.ok) {
          var msg = data && data.message ? data.message : ("HTTP " + res.status);
          var err = new Error(msg);
          err.status = res.status;
          throw err;
        }
        return data;
      });
    });
  }

  // ---------- chart

  // Rows [[height, volume, density]…] in stored order → chart data sorted by height, with the
  // rows named by the findings marked.
  function chartData(rows, findings) {
    var n = rows.length, order = new Array(n), i;
    for (i = 0; i < n; i++) order[i] = i;
    order.sort(function (a, b) { return (rows[a][0] - rows[b][0]) || (a - b); });
    var flagged = new Uint8Array(n);
    (findings || []).forEach(function (f) {
      if (f.code === "density_range" || f.code === "too_few_rows") return;
      (f.rows || []).forEach(function (r) { if (r < n) flagged[r] = 1; });
    });
    var xs = new Array(n), ys = new Array(n), marks = new Array(n);
    for (i = 0; i < n; i++) {
      var r = rows[order[i]];
      xs[i] = r[0];
      ys[i] = r[1];
      marks[i] = flagged[order[i]] ? r[1] : null;
    }
    return [xs, ys, marks];
  }

  function gapRanges(findings) {
    var out = [];
    (findings || []).forEach(function (f) {
      if (f.code === "cm_gap") (f.ranges || []).forEach(function (r) { out.push(r); });
    });
    return out;
  }

  function drawChart(container, old, rows, findings, unit, onFirstDraw) {
    if (old) old.destroy();
    container.textContent = "";
    if (!rows || rows.length === 0) {
      container.appendChild(el("div", "muted", "没有数据行"));
      return null;
    }
    var gaps = gapRanges(findings);
    var drawn = false;
    var opts = {
      width: Math.max(320, container.clientWidth || 640),
      height: 320,
      scales: { x: { time: false } },
      axes: [{ label: "液位高度（" + unit + "）" }, { label: "容积", size: 80 }],
      legend: { show: true },
      series: [
        { label: "高度" },
        { label: "容积", stroke: "#1f77b4", width: 1.5, points: { show: false } },
        { label: "问题行", stroke: "#c62828", width: 0, paths: function () { return null; },
          points: { show: true, size: 7, stroke: "#c62828", fill: "#c62828" } }
      ],
      hooks: {
        drawClear: [function (u) {
          if (!gaps.length) return;
          var ctx = u.ctx;
          ctx.save();
          ctx.fillStyle = "rgba(198, 40, 40, 0.18)";
          gaps.forEach(function (g) {
            // Levels strictly between the neighbouring listed centimetres do not convert.
            var x0 = u.valToPos(g[0] - 1, "x", true), x1 = u.valToPos(g[1] + 1, "x", true);
            ctx.fillRect(x0, u.bbox.top, Math.max(2, x1 - x0), u.bbox.height);
          });
          ctx.restore();
        }],
        draw: [function () {
          if (!drawn) {
            drawn = true;
            if (onFirstDraw) onFirstDraw();
          }
        }]
      }
    };
    return new uPlot(opts, chartData(rows, findings), container);
  }

  function renderFindings(list, findings) {
    list.textContent = "";
    if (!findings || findings.length === 0) {
      list.appendChild(el("li", "ok", "未发现问题"));
      return;
    }
    findings.forEach(function (f) {
      var li = el("li", "warn");
      li.dataset.code = f.code;
      li.appendChild(document.createTextNode(f.message + " "));
      var detail = [];
      if (f.ranges && f.ranges.length) {
        detail.push("缺少：" + f.ranges.slice(0, 8).map(function (r) {
          return r[0] === r[1] ? String(r[0]) : r[0] + "–" + r[1];
        }).join("，") + (f.ranges.length > 8 ? "…" : ""));
      } else if (f.rows && f.rows.length) {
        detail.push("文件行号：" + f.rows.slice(0, 10).map(function (r) { return r + 2; }).join("，") +
                    (f.count > 10 ? "…" : ""));
      }
      if (detail.length) li.appendChild(el("span", "muted", detail.join("；") + " "));
      li.appendChild(el("code", "", f.code));
      list.appendChild(li);
    });
  }

  // ---------- tanks

  function statusOf(t) {
    if (t.error) return ["读取失败", "bad"];
    if (t.inUse) return ["使用中", "ok"];
    if (t.cachedUploadTime !== null && t.cachedUploadTime !== undefined) return ["实时换算仍用旧表", "warn"];
    return ["未生效（等待刷新）", "warn"];
  }

  function loadTanks() {
    $("tanks-status").textContent = "加载中…";
    return request("GET", BASE).then(function (data) {
      $("refresh").textContent = "最近刷新罐容表：" + fmtTime(data.lastRefresh);
      var body = $("tanks").querySelector("tbody");
      body.textContent = "";
      data.tanks.forEach(function (t) {
        var tr = el("tr");
        tr.dataset.tank = t.tankNumber;
        if (t.tankNumber === state.tank) tr.className = "selected";
        var st = statusOf(t);
        [t.tankNumber, t.type || "—", fmtNum(t.rows),
         t.error ? t.error : fmtNum(t.heightMin) + " – " + fmtNum(t.heightMax),
         fmtTime(t.uploadTime)].forEach(function (v) { tr.appendChild(el("td", "", v)); });
        tr.appendChild(el("td", t.findings ? "warn" : "ok", t.findings ? t.findings + " 项" : "无"));
        tr.appendChild(el("td", st[1], st[0]));
        tr.addEventListener("click", function () { selectTank(t.tankNumber); });
        body.appendChild(tr);
      });
      $("tanks-status").textContent = data.tanks.length ? "共 " + data.tanks.length + " 个油罐" : "该项目没有罐容表";
      // The live readings of the listed tanks (live.js).
      if (window.kestoLive) window.kestoLive.listed(body, state.project);
      return data;
    }).catch(function (e) {
      $("tanks-status").textContent = "加载失败：" + e.message;
    });
  }

  function setHash() {
    var p = new URLSearchParams();
    p.set("project", state.project);
    if (state.tank) p.set("tank", state.tank);
    history.replaceState(null, "", "#" + p.toString());
  }

  function selectTank(tank) {
    state.tank = tank;
    setHash();
    Array.prototype.forEach.call($("tanks").querySelectorAll("tbody tr"), function (tr) {
      tr.className = tr.dataset.tank === tank ? "selected" : "";
    });
    $("detail-title").textContent = "罐容表曲线：" + tank;
    $("detail-meta").textContent = "加载中…";
    $("try-result").textContent = "";
    // The page's head may have asked for the linked table already.
    var pre = window.kestoPrefetch;
    window.kestoPrefetch = null;
    var pending = pre && pre.tank === tank && pre.project === state.project ? answer(pre.res)
                                                                             : request("GET", BASE + "/" + encodeURIComponent(tank));
    return pending.then(function (t) {
      if (state.tank !== tank) return;
      var st = statusOf(t);
      $("detail-meta").textContent = (t.type === "cm" ? "厘米表" : "毫米表") + "，" + t.rows.length + " 行，密度 " +
        fmtNum(t.density) + "，上传人 " + (t.userName || "—") + "，测量时间 " + fmtTime(t.uploadTime) + "，" + st[0];
      state.chart = drawChart($("chart"), state.chart, t.rows, t.findings, t.type === "cm" ? "厘米" : "毫米",
        function () { if (!window.kestoTimings.firstChart) window.kestoTimings.firstChart = performance.now(); });
      renderFindings($("findings"), t.findings);
      if (window.kestoHistory) window.kestoHistory.show(state.project, tank, t);
    }).catch(function (e) {
      $("detail-meta").textContent = "加载失败：" + e.message;
      if (window.kestoHistory && state.tank === tank) window.kestoHistory.show(state.project, tank, null);
    });
  }

  function tryLevel(ev) {
    ev.preventDefault();
    if (!state.tank) {
      $("try-result").textContent = "请先选择油罐";
      return;
    }
    var level = $("try-level").value.trim();
    var out = $("try-result");
    out.className = "";
    out.textContent = "换算中…";
    var temperature = $("try-temperature").value.trim();
    var query = "/convert?level=" + encodeURIComponent(level) +
      (temperature ? "&temperature=" + encodeURIComponent(temperature) : "");
    request("GET", BASE + "/" + encodeURIComponent(state.tank) + query)
      .then(function (r) {
        if (r.converted) {
          out.className = "ok";
          out.textContent = "体积 " + r.TJ + "，质量 " + r.zhiliang + standardText(r) +
            "（使用 " + fmtTime(r.table && r.table.uploadTime) + " 的罐容表）";
        } else {
          out.className = "bad";
          out.textContent = "无法换算：" + r.reason;
        }
      }).catch(function (e) {
        out.className = "bad";
        out.textContent = e.message;
      });
  }

  // The standard values of a trial conversion with a temperature, or why there are none.
  var STANDARD_REASONS = {
    no_temperature: "读数没有油温",
    temperature_not_number: "油温不是数字",
    temperature_out_of_range: "油温超出计量表范围（−18～150 ℃）",
    density_out_of_range: "密度超出计量表范围（ρ15 653～1075 kg/m³）",
    not_finite: "标准体积不是有限数"
  };
  function standardText(r) {
    if (!r.standard) return "";
    if (r.standard === "computed") {
      return "；20 ℃ 体积修正系数 VCF20 " + r.VCF20 + "，标准体积 " + r.TJ20 + "，商业质量 " + r.zhiliang20;
    }
    return "；无标准体积：" + (STANDARD_REASONS[r.standard] || r.standard);
  }

  // ---------- upload

  // CSV as the upload reads it: quoted fields, CRLF or LF, empty lines skipped, the first
  // record a header. Only for the preview; the service's check is the judge.
  function parseCSV(text) {
    if (text.charCodeAt(0) === 0xfeff) text = text.slice(1);
    var records = [], rec = [], field = "", i = 0, q = false, n = text.length, any = false;
    for (; i < n; i++) {
      var c = text[i];
      if (q) {
        if (c === '"') {
          if (text[i + 1] === '"') { field += '"'; i++; } else q = false;
        } else field += c;
      } else if (c === '"') { q = true; any = true; }
      else if (c === ",") { rec.push(field); field = ""; any = true; }
      else if (c === "\n" || c === "\r") {
        if (c === "\r" && text[i + 1] === "\n") i++;
        if (any || field !== "") { rec.push(field); records.push(rec); }
        rec = []; field = ""; any = false;
      } else { field += c; any = true; }
    }
    if (any || field !== "") { rec.push(field); records.push(rec); }
    return records;
  }

  function readFile(file) {
    return new Promise(function (resolve, reject) {
      var r = new FileReader();
      r.onload = function () { resolve(r.result); };
      r.onerror = function () { reject(r.error); };
      r.readAsText(file);
    });
  }

  // Re-run when a field that the check reads changes. The upload button stays usable while a
  // check runs: the service, not the preview, decides what it accepts.
  function preview(ev) {
    var form = $("upload-form");
    var name = ev && ev.target ? ev.target.name : "";
    if (name === "userId" || name === "userName") return;
    var file = form.elements.tankCapacity.files[0];
    $("upload-button").disabled = !file;
    if (!file) return;
    var seq = ++state.checkSeq;
    var unit = form.elements.type.value === "cm" ? "厘米" : "毫米";
    readFile(file).then(function (text) {
      if (seq !== state.checkSeq) return;
      var recs = parseCSV(text).slice(1), rows = [], density = Number(form.elements.density.value);
      recs.forEach(function (r) {
        var h = Number(r[0]), v = Number(r[1]);
        if (r.length === 2 && isFinite(h) && isFinite(v)) rows.push([h, v, density]);
      });
      state.previewRows = rows;
      $("preview-meta").textContent = "预览：" + file.name + "，" + rows.length + " 行，正在检查…";
      state.preview = drawChart($("preview-chart"), state.preview, rows, [], unit);
      // The findings come from the service's check of the very form that would be uploaded.
      return request("POST", BASE + "/check", new FormData(form)).then(function (r) {
        if (seq !== state.checkSeq) return;
        $("preview-meta").textContent = "预览：" + file.name + "，" + r.rows.length + " 行，检查完成" +
          (r.findings.length ? "，发现 " + r.findings.length + " 项问题（仍可上传）" : "");
        state.preview = drawChart($("preview-chart"), state.preview, r.rows, r.findings, unit);
        renderFindings($("preview-findings"), r.findings);
      });
    }).catch(function (e) {
      if (seq !== state.checkSeq) return;
      $("preview-meta").textContent = "检查未通过，服务不会接受该上传：" + e.message;
      $("preview-findings").textContent = "";
    });
  }

  function upload(ev) {
    ev.preventDefault();
    var form = $("upload-form");
    var tank = form.elements.tankNumber.value;
    var out = $("upload-result");
    $("upload-button").disabled = true;
    out.className = "";
    out.textContent = "上传中…";
    request("POST", BASE + "/upload", new FormData(form)).then(function () {
      out.className = "ok";
      out.textContent = "上传成功：" + tank;
      return loadTanks().then(function () { return selectTank(tank); });
    }).catch(function (e) {
      out.className = "bad";
      out.textContent = "上传失败：" + e.message;
    }).then(function () { $("upload-button").disabled = false; });
  }

  // ---------- start

  function start() {
    // For the detail view's additions (history.js): reload after a restore.
    window.kestoPage = { loadTanks: loadTanks, selectTank: selectTank };
    var p = new URLSearchParams(location.hash.slice(1));
    state.project = p.get("project") || localStorage.getItem("kesto.project") || "default";
    $("project").value = state.project;
    var tank = p.get("tank");
    $("upload-form").elements.measureTime.value = nowCST();
    $("project-form").addEventListener("submit", function (ev) {
      ev.preventDefault();
      state.project = $("project").value.trim() || "default";
      localStorage.setItem("kesto.project", state.project);
      state.tank = "";
      setHash();
      loadTanks();
    });
    $("try-form").addEventListener("submit", tryLevel);
    var form = $("upload-form");
    form.addEventListener("submit", upload);
    form.addEventListener("change", preview);
    // A linked tank's curve first: the list reads every table of the project and would
    // otherwise compete with it for the store.
    if (tank) selectTank(tank).then(loadTanks);
    else loadTanks();
  }

  start();
})();

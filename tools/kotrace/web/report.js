// The report page: flame graph (click to zoom, search to highlight), thread
// timeline with collections and monitor waits, and the report tables, drawn
// with d3 from the figures embedded in the page.
(function () {
  "use strict";
  var data = JSON.parse(document.getElementById("kotrace-data").textContent);
  var FRAME_H = 18, MIN_DEEP_W = 2;
  var width = Math.max(900, (window.innerWidth || 1200) - 40);

  function ms(ns) { return (ns / 1e6).toFixed(3) + " ms"; }
  function pct(v, of) { return of > 0 ? (100 * v / of).toFixed(1) + "%" : "-"; }

  // ---- problems
  d3.select("#problems").selectAll("li").data(data.problems).enter().append("li").text(function (d) { return d; });

  // ---- flame graph
  // The layout sums children only, so a frame's own time becomes a hidden
  // child; a frame is then exactly as wide as its total.
  function addGaps(node) {
    var kids = node.ch || [];
    kids.forEach(addGaps);
    var own = data.timed ? node.s : node.c;
    if (kids.length > 0 && own > 0) kids.push({ n: null, gap: true, s: own, c: own, v: own, ch: [] });
  }
  var root = data.flame;
  addGaps(root);
  var partition = d3.layout.partition()
    .children(function (d) { return d.ch && d.ch.length ? d.ch : null; })
    .sort(function (a, b) { return (a.gap ? 1 : 0) - (b.gap ? 1 : 0) || b.value - a.value; })
    .value(function (d) { return data.timed ? Math.max(0, d.gap ? d.s : d.s) : d.c; });
  var nodes = partition.nodes(root).filter(function (d) { return !d.gap; });
  var total = root.value || 1;
  document.getElementById("flame-unit").textContent = data.timed
    ? "(width: time inside each call path; " + ms(root.v) + " traced)"
    : "(the trace has no timestamps: width is the number of calls)";

  nodes.forEach(function (d) {
    var names = [];
    for (var p = d; p && p.depth > 0; p = p.parent) names.unshift(p.n);
    d.path = names.join(";");
  });

  function color(d) {
    if (d.depth === 0) return "#bbb";
    if (d.depth === 1) return "#9ab";
    var name = d.n || "", cls = name.lastIndexOf(".") > 0 ? name.slice(0, name.lastIndexOf(".")) : name, h = 0;
    for (var i = 0; i < cls.length; i++) h = (h * 31 + cls.charCodeAt(i)) >>> 0;
    return d3.hsl(10 + h % 45, 0.75, 0.55 + (h % 7) / 40).toString();
  }
  function describe(d) {
    if (d.depth === 0) return "all threads\ntraced: " + ms(d.v);
    var lines = [d.n, "calls: " + d.c];
    if (data.timed) {
      lines.push("total: " + ms(d.v) + " (" + pct(d.v, root.v) + ")");
      lines.push("self: " + ms(d.s));
    }
    if (d.a) lines.push("allocations: " + d.a);
    return lines.join("\n");
  }

  var svg = d3.select("#flame").append("svg").attr("width", width);
  var x = d3.scale.linear().range([0, width]);
  var frames = svg.selectAll("g.frame").data(nodes).enter().append("g")
    .attr("class", "frame")
    .attr("data-path", function (d) { return d.path; })
    .attr("data-name", function (d) { return d.n; })
    .attr("data-calls", function (d) { return d.c; })
    .on("click", function (d) { zoom(d); })
    .on("mouseover", function (d) { document.getElementById("details").textContent = describe(d).replace(/\n/g, "  |  "); });
  frames.append("rect").attr("height", FRAME_H - 1).attr("fill", color);
  frames.append("text").attr("dy", "1em").attr("x", 3);
  frames.append("title").text(describe);

  var focus = root;
  function zoom(d) {
    focus = d;
    x.domain([d.x, d.x + d.dx]);
    // The graph is as tall as its deepest frame of at least MIN_DEEP_W
    // pixels, so that a thin deep call path does not push the rest out of
    // sight; zooming into it shows it whole.
    var deepest = 0;
    nodes.forEach(function (n) {
      n.left = Math.max(0, x(n.x));
      n.w = Math.min(width, x(n.x + n.dx)) - n.left;
      if (n.w >= MIN_DEEP_W && n.depth > deepest) deepest = n.depth;
    });
    var height = (deepest + 1) * FRAME_H;
    svg.attr("height", height);
    frames.each(function (n) {
      var left = n.left, w = n.w;
      var g = d3.select(this);
      if (w < 0.5 || n.depth > deepest) { g.style("display", "none"); return; }
      g.style("display", null)
        .attr("transform", "translate(" + left + "," + (height - (n.depth + 1) * FRAME_H) + ")")
        .classed("dim", n.depth < d.depth);
      g.select("rect").attr("width", w);
      var chars = Math.floor((w - 6) / 7), label = n.depth === 0 ? "all" : n.n;
      // Short of room, the package goes first: "Class.method" of "a.b.Class.method".
      if (label.length > chars && n.depth > 1) label = label.split(".").slice(-2).join(".");
      g.select("text").text(chars < 3 ? "" : label.length > chars ? label.slice(0, chars - 1) + "\u2026" : label);
    });
  }
  zoom(root);
  d3.select("#reset-zoom").on("click", function () { zoom(root); });

  function search(term) {
    term = (term || "").toLowerCase();
    var count = 0, matched = 0;
    frames.classed("match", function (d) {
      var hit = term.length > 0 && d.depth > 0 && (d.n || "").toLowerCase().indexOf(term) >= 0;
      if (hit) {
        count++;
        var under = false;
        for (var p = d.parent; p; p = p.parent) if ((p.n || "").toLowerCase().indexOf(term) >= 0 && p.depth > 0) under = true;
        if (!under) matched += data.timed ? d.v : d.c;
      }
      return hit;
    });
    document.getElementById("search-result").textContent = term.length === 0 ? "" :
      count + " matching frame" + (count === 1 ? "" : "s") + ", " + pct(matched, data.timed ? root.v : total) +
      (data.timed ? " of traced time" : " of calls");
    return count;
  }
  d3.select("#search").on("input", function () { search(this.value); });

  // ---- thread timeline
  (function () {
    var rows = data.threads, rowH = 20, left = 160, axisH = 24;
    if (!data.timed || rows.length === 0) {
      d3.select("#timeline").append("p").text("The trace has no timestamps.");
      return;
    }
    var h = rows.length * rowH + axisH;
    var tl = d3.select("#timeline").append("svg").attr("width", width).attr("height", h);
    var t = d3.scale.linear().domain([0, Math.max(data.duration, 1e-6)]).range([left, width - 10]);
    var index = {};
    rows.forEach(function (r, i) { index[r.id] = i; });
    tl.selectAll("text.thread").data(rows).enter().append("text").attr("class", "thread")
      .attr("x", 4).attr("y", function (d, i) { return i * rowH + 14; }).text(function (d) { return d.name; });
    tl.selectAll("rect.thread").data(rows).enter().append("rect").attr("class", "thread")
      .attr("x", function (d) { return t(d.start); }).attr("y", function (d, i) { return i * rowH + 3; })
      .attr("width", function (d) { return Math.max(1, t(d.end) - t(d.start)); }).attr("height", rowH - 6)
      .attr("fill", "#7a9cc6")
      .append("title").text(function (d) { return d.name + ": " + d.start.toFixed(3) + " to " + d.end.toFixed(3) + " ms, traced " + ms(d.traced); });
    tl.selectAll("rect.block").data(data.contention.filter(function (c) { return c[0] in index; })).enter().append("rect")
      .attr("class", "block").attr("x", function (d) { return t(d[1]); })
      .attr("y", function (d) { return index[d[0]] * rowH + 3; })
      .attr("width", function (d) { return Math.max(1, t(d[2]) - t(d[1])); }).attr("height", rowH - 6).attr("fill", "#f5a623")
      .append("title").text(function (d) { return "blocked on " + d[3] + " for " + (d[2] - d[1]).toFixed(3) + " ms"; });
    tl.selectAll("rect.gc").data(data.gc).enter().append("rect").attr("class", "gc")
      .attr("x", function (d) { return t(d[0]); }).attr("y", 0)
      .attr("width", function (d) { return Math.max(1, t(d[1]) - t(d[0])); }).attr("height", rows.length * rowH)
      .attr("fill", "#d0021b").attr("opacity", 0.45)
      .append("title").text(function (d) { return "garbage collection: " + (d[1] - d[0]).toFixed(3) + " ms"; });
    tl.append("g").attr("class", "axis").attr("transform", "translate(0," + rows.length * rowH + ")")
      .call(d3.svg.axis().scale(t).orient("bottom").ticks(10).tickFormat(function (v) { return v + " ms"; }));
  })();

  // ---- tables
  function fill(id, rows, columns) {
    var table = d3.select("#" + id);
    table.append("tr").selectAll("th").data(columns).enter().append("th")
      .attr("class", function (c) { return c.num ? "num" : null; }).text(function (c) { return c.title; });
    table.selectAll("tr.row").data(rows).enter().append("tr").attr("class", "row").selectAll("td")
      .data(function (r) { return columns.map(function (c) { return { c: c, v: r[c.key] }; }); }).enter().append("td")
      .attr("class", function (d) { return d.c.num ? "num" : null; })
      .text(function (d) { return d.c.time ? (d.v / 1e6).toFixed(3) : d.c.pct ? d.v.toFixed(1) + "%" : d.v; });
  }
  var hotColumns = [
    { key: "calls", title: "calls", num: true }, { key: "self_ns", title: "self ms", num: true, time: true },
    { key: "self_percent", title: "self", num: true, pct: true }, { key: "total_ns", title: "total ms", num: true, time: true },
    { key: "max_depth", title: "depth", num: true }];
  if (data.hot.length > 0 && "cpu_ns" in data.hot[0]) hotColumns.push({ key: "cpu_ns", title: "cpu ms", num: true, time: true });
  hotColumns.push({ key: "method", title: "method" });
  fill("hot", data.hot, hotColumns);
  fill("allocs-class", data.allocsByClass, [
    { key: "count", title: "count", num: true }, { key: "bytes", title: "bytes", num: true }, { key: "class", title: "class" }]);
  fill("allocs-method", data.allocsByMethod, [
    { key: "count", title: "count", num: true }, { key: "bytes", title: "bytes", num: true },
    { key: "class", title: "class" }, { key: "method", title: "method" }]);
  fill("monitors", data.monitors, [
    { key: "contended", title: "contended", num: true }, { key: "blocked_ns", title: "blocked ms", num: true, time: true },
    { key: "waits", title: "waits", num: true }, { key: "monitor", title: "monitor" }, { key: "owners", title: "owners" }]);
  fill("summary", data.summary.map(function (r) { return { k: r[0], v: r[1] }; }),
    [{ key: "k", title: "item" }, { key: "v", title: "value" }]);

  // ---- self-check, run by the page's browser test: #selftest?path=P&search=S
  // zooms into the frame of call path P, searches S, and writes what it saw.
  if (location.hash.indexOf("#selftest") === 0) {
    var params = new URLSearchParams(location.hash.slice("#selftest".length + 1));
    var out = { frames: nodes.length, width: width, errors: window.kotraceErrors.slice() };
    var path = params.get("path");
    var target = null;
    frames.each(function (d) { if (d.path === path) target = this; });
    out.found = target !== null;
    if (target) {
      out.title = target.querySelector("title").textContent;
      target.dispatchEvent(new MouseEvent("click", { bubbles: true }));
      out.zoomedWidth = +target.querySelector("rect").getAttribute("width");
      out.focus = focus.path;
      var shown = 0;
      frames.each(function () { if (this.style.display !== "none") shown++; });
      out.shownAfterZoom = shown;
      out.label = target.querySelector("text").textContent;
    }
    var input = document.getElementById("search");
    input.value = params.get("search") || "";
    input.dispatchEvent(new Event("input"));
    out.matches = document.querySelectorAll("g.frame.match").length;
    out.matchPaths = [];
    frames.each(function (d) { if (d3.select(this).classed("match")) out.matchPaths.push(d.path); });
    out.searchText = document.getElementById("search-result").textContent;
    d3.select("#reset-zoom").node().dispatchEvent(new MouseEvent("click", { bubbles: true }));
    input.value = "";
    input.dispatchEvent(new Event("input"));
    out.errors = window.kotraceErrors.slice();
    document.getElementById("kotrace-selftest").textContent = JSON.stringify(out);
  }
})();

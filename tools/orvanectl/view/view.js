// orvanectl view: the page. One EventSource carries an event per display tick; the page keeps
// the latest and draws at the browser's own pace. Plain script, no build step, no framework.
"use strict";

(function () {
  const $ = (id) => document.getElementById(id);
  const PLOT_SECONDS = 10;
  const CLOUD_POINTS = 1000;
  const COLORS = { x: "#e5534b", y: "#57ab5a", z: "#539bf5" };

  // Quaternions as {w, x, y, z}; rotate(q, v) turns a body vector into the reference frame.
  const IDENTITY = Object.freeze({ w: 1, x: 0, y: 0, z: 0 });
  function multiply(a, b) {
    return {
      w: a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z,
      x: a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
      y: a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
      z: a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w,
    };
  }
  function normalized(q) {
    const n = Math.hypot(q.w, q.x, q.y, q.z);
    return n > 0 ? { w: q.w / n, x: q.x / n, y: q.y / n, z: q.z / n } : IDENTITY;
  }
  // The inverse of a unit quaternion.
  function conjugate(q) {
    return { w: q.w, x: -q.x, y: -q.y, z: -q.z };
  }
  function rotate(q, v) {
    const r = multiply(multiply(q, { w: 0, x: v[0], y: v[1], z: v[2] }), conjugate(q));
    return [r.x, r.y, r.z];
  }
  function axisAngle(axis, degrees) {
    const h = (degrees * Math.PI) / 360;
    const s = Math.sin(h);
    return { w: Math.cos(h), x: axis[0] * s, y: axis[1] * s, z: axis[2] * s };
  }

  // The fixed viewpoint of both renderers and the point cloud: the sensor's z axis up, seen from
  // a little above and to the side. Maps reference-frame vectors to the screen's (x right,
  // y up, z towards the viewer).
  const VIEW = multiply(
    multiply(axisAngle([1, 0, 0], 25), axisAngle([0, 1, 0], -35)),
    axisAngle([1, 0, 0], -90)
  );

  // The board: a circuit board in the sensor's axes (x along its length, z out of the top).
  const BOARD = { x: 1.0, y: 0.65, z: 0.06 };
  const AXIS_LENGTH = 1.5;
  const EYE_DISTANCE = 5.2; // from the board's centre, in the board's units

  // three.js (Debian's libjs-three, served by orvanectl at /lib/three.min.js).
  function threeRenderer(container) {
    const canvas = document.createElement("canvas");
    canvas.id = "model-canvas";
    // Asking for the context ourselves lets a missing WebGL show as null rather than as
    // three.js's console error.
    const gl = canvas.getContext("webgl", { antialias: true });
    if (!gl) throw new Error("WebGL is not available");
    const renderer = new THREE.WebGLRenderer({ canvas: canvas, context: gl, antialias: true });
    renderer.setClearColor(0x1d2229);
    container.appendChild(canvas);

    const scene = new THREE.Scene();
    const camera = new THREE.PerspectiveCamera(35, 1, 0.1, 100);
    scene.add(new THREE.AmbientLight(0xffffff, 0.55));
    const sun = new THREE.DirectionalLight(0xffffff, 0.8);
    sun.position.set(2, 5, 3);
    scene.add(sun);

    // Three.js has y up; the sensor's frame has z up.
    const world = new THREE.Group();
    world.rotation.x = -Math.PI / 2;
    scene.add(world);
    const grid = new THREE.GridHelper(4, 8, 0x3a424c, 0x2a3038);
    grid.position.y = -1.1;
    scene.add(grid);

    const model = new THREE.Group();
    world.add(model);
    const box = (sx, sy, sz, color, z) => {
      const mesh = new THREE.Mesh(
        new THREE.BoxGeometry(sx, sy, sz),
        new THREE.MeshLambertMaterial({ color: color })
      );
      mesh.position.z = z || 0;
      model.add(mesh);
      return mesh;
    };
    box(2 * BOARD.x, 2 * BOARD.y, 2 * BOARD.z, 0x1f6f43);
    box(0.36, 0.36, 0.06, 0x202020, BOARD.z + 0.03);
    box(0.12, 1.0, 0.1, 0x303030, BOARD.z + 0.05).position.x = -0.82; // the pin header
    [[1, 0, 0, 0xe5534b], [0, 1, 0, 0x57ab5a], [0, 0, 1, 0x539bf5]].forEach((a) => {
      const dir = new THREE.Vector3(a[0], a[1], a[2]);
      model.add(new THREE.ArrowHelper(dir, new THREE.Vector3(), AXIS_LENGTH, a[3], 0.2, 0.1));
    });

    const eye = rotate(conjugate(VIEW), [0, 0, EYE_DISTANCE]);
    camera.position.set(eye[0], eye[2], -eye[1]);
    camera.lookAt(0, 0, 0);

    function resize() {
      const w = container.clientWidth;
      const h = container.clientHeight;
      renderer.setPixelRatio(window.devicePixelRatio || 1);
      renderer.setSize(w, h, false);
      camera.aspect = w / h;
      camera.updateProjectionMatrix();
    }
    resize();
    return {
      name: "three",
      label: "three.js r" + THREE.REVISION + " (WebGL)",
      resize: resize,
      draw(q) {
        model.quaternion.set(q.x, q.y, q.z, q.w);
        renderer.render(scene, camera);
      },
      applied() {
        const m = model.quaternion;
        return { w: m.w, x: m.x, y: m.y, z: m.z };
      },
    };
  }

  // The fallback: the board as a projected box with its axes, on a 2D canvas.
  function canvasRenderer(container) {
    const canvas = document.createElement("canvas");
    canvas.id = "model-canvas";
    container.appendChild(canvas);
    const ctx = canvas.getContext("2d");
    const corners = [];
    for (const sx of [-1, 1]) for (const sy of [-1, 1]) for (const sz of [-1, 1])
      corners.push([sx * BOARD.x, sy * BOARD.y, sz * BOARD.z]);
    // Corner index = 4*(x>0) + 2*(y>0) + (z>0); each face's corners go clockwise seen from outside.
    const faces = [
      [[1, 3, 7, 5], "#2d9a5f"], [[0, 4, 6, 2], "#1f6f43"], // top, bottom
      [[4, 5, 7, 6], "#1a5c38"], [[0, 2, 3, 1], "#1a5c38"], // +x, -x
      [[2, 6, 7, 3], "#1a5c38"], [[0, 1, 5, 4], "#1a5c38"], // +y, -y
    ];
    let applied = IDENTITY;

    function resize() {
      const ratio = window.devicePixelRatio || 1;
      canvas.width = container.clientWidth * ratio;
      canvas.height = container.clientHeight * ratio;
    }
    resize();
    return {
      name: "canvas",
      label: "built-in canvas renderer",
      resize: resize,
      draw(q) {
        applied = q;
        const w = canvas.width;
        const h = canvas.height;
        const scale = Math.min(w, h) / 3.3; // about three.js's view
        const toScreen = (v) => {
          const p = rotate(VIEW, rotate(q, v));
          const f = EYE_DISTANCE / (EYE_DISTANCE - p[2]);
          return [w / 2 + p[0] * scale * f, h / 2 - p[1] * scale * f, p[2]];
        };
        ctx.fillStyle = "#1d2229";
        ctx.fillRect(0, 0, w, h);
        const points = corners.map(toScreen);
        const origin = toScreen([0, 0, 0]);
        const axes = [[AXIS_LENGTH, 0, 0], [0, AXIS_LENGTH, 0], [0, 0, AXIS_LENGTH]].map(toScreen);
        const drawAxes = (inFront) => {
          ctx.lineWidth = 3 * (window.devicePixelRatio || 1);
          [COLORS.x, COLORS.y, COLORS.z].forEach((color, i) => {
            if (axes[i][2] >= 0 !== inFront) return;
            ctx.beginPath();
            ctx.moveTo(origin[0], origin[1]);
            ctx.lineTo(axes[i][0], axes[i][1]);
            ctx.strokeStyle = color;
            ctx.stroke();
          });
          ctx.lineWidth = 1;
        };
        // An axis pointing away from the viewer is hidden by the board, one pointing closer not.
        drawAxes(false);
        for (const [face, color] of faces) {
          const [a, b, c] = face.map((i) => points[i]);
          // Facing the viewer when its corners go clockwise on the screen, as seen from outside.
          const facing = (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]) > 0;
          if (!facing) continue;
          ctx.beginPath();
          face.forEach((i, n) => {
            (n ? ctx.lineTo : ctx.moveTo).call(ctx, points[i][0], points[i][1]);
          });
          ctx.closePath();
          ctx.fillStyle = color;
          ctx.fill();
          ctx.strokeStyle = "#0e3020";
          ctx.stroke();
        }
        drawAxes(true);
      },
      applied() {
        return { w: applied.w, x: applied.x, y: applied.y, z: applied.z };
      },
    };
  }

  // A 2D canvas cleared and sized to its place on the page in device pixels; drawing is in CSS
  // pixels. Returns the context, the width and the height.
  function fit(canvas) {
    const ratio = window.devicePixelRatio || 1;
    const w = canvas.clientWidth;
    const h = canvas.clientHeight;
    if (canvas.width !== Math.round(w * ratio)) canvas.width = Math.round(w * ratio);
    if (canvas.height !== Math.round(h * ratio)) canvas.height = Math.round(h * ratio);
    const ctx = canvas.getContext("2d");
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.clearRect(0, 0, w, h);
    return [ctx, w, h];
  }

  // A rolling plot of a few signals against the events' time, scaled to what it shows.
  function Plot(canvas, title, unit, names, colors) {
    this.canvas = canvas;
    this.title = title;
    this.unit = unit;
    this.names = names;
    this.colors = colors;
    this.samples = [];
  }
  Plot.prototype.add = function (t, values) {
    const s = this.samples;
    if (s.length && t < s[s.length - 1].t) s.length = 0; // a new server: its time starts again
    s.push({ t: t, v: values });
    while (s.length && s[0].t < t - PLOT_SECONDS) s.shift();
  };
  Plot.prototype.draw = function () {
    const [ctx, w, h] = fit(this.canvas);
    const s = this.samples;
    ctx.font = "11px system-ui, sans-serif";
    ctx.fillStyle = "#8a96a3";
    ctx.fillText(this.title + " (" + this.unit + ")", 6, 13);
    if (s.length < 2) return;
    let lo = Infinity;
    let hi = -Infinity;
    for (const p of s) for (const v of p.v) { lo = Math.min(lo, v); hi = Math.max(hi, v); }
    const pad = Math.max((hi - lo) * 0.1, 0.5);
    lo -= pad;
    hi += pad;
    const end = s[s.length - 1].t;
    const x = (t) => w - ((end - t) / PLOT_SECONDS) * w;
    const y = (v) => h - 4 - ((v - lo) / (hi - lo)) * (h - 22);
    if (lo < 0 && hi > 0) {
      ctx.strokeStyle = "#2f3640";
      ctx.beginPath();
      ctx.moveTo(0, y(0));
      ctx.lineTo(w, y(0));
      ctx.stroke();
    }
    this.names.forEach((name, i) => {
      ctx.strokeStyle = this.colors[i];
      ctx.beginPath();
      s.forEach((p, n) => {
        // An angle that wraps (yaw from 359° to 0°) starts a new line rather than crossing.
        const jump = n && this.wraps && Math.abs(p.v[i] - s[n - 1].v[i]) > 180;
        (n && !jump ? ctx.lineTo : ctx.moveTo).call(ctx, x(p.t), y(p.v[i]));
      });
      ctx.stroke();
      const latest = s[s.length - 1].v[i];
      ctx.fillStyle = this.colors[i];
      ctx.fillText(name + " " + latest.toFixed(2), 150 + i * 95, 13);
    });
    ctx.fillStyle = "#5c6670";
    ctx.fillText(hi.toFixed(1), w - 40, 26);
    ctx.fillText(lo.toFixed(1), w - 40, h - 6);
  };

  // The magnetometer samples seen from the model's viewpoint, with the sphere of the field's
  // mean strength they should cover once the magnetometer has seen every direction.
  function drawCloud(canvas, points) {
    const [ctx, w, h] = fit(canvas);
    if (!points.length) return;
    let radius = 0;
    for (const p of points) radius += Math.hypot(p[0], p[1], p[2]);
    radius /= points.length;
    const scale = (Math.min(w, h) * 0.42) / Math.max(radius, 1);
    const cx = w / 2;
    const cy = h / 2;
    const r = radius * scale;
    ctx.strokeStyle = "#4a5562";
    ctx.beginPath();
    ctx.arc(cx, cy, r, 0, 2 * Math.PI);
    ctx.stroke();
    // The equator, drawn through the same view as the points.
    ctx.beginPath();
    for (let a = 0; a <= 64; a++) {
      const p = rotate(VIEW, [Math.cos((a / 32) * Math.PI), Math.sin((a / 32) * Math.PI), 0]);
      (a ? ctx.lineTo : ctx.moveTo).call(ctx, cx + p[0] * r, cy - p[1] * r);
    }
    ctx.stroke();
    for (const m of points) {
      const p = rotate(VIEW, m);
      const near = p[2] >= 0;
      ctx.fillStyle = near ? "#d8a8ff" : "#6e5a85";
      ctx.fillRect(cx + p[0] * scale - 1.5, cy - p[1] * scale - 1.5, 3, 3);
    }
    ctx.fillStyle = "#8a96a3";
    ctx.font = "11px system-ui, sans-serif";
    ctx.fillText("|B| " + radius.toFixed(1) + " µT, " + points.length + " samples", 6, h - 6);
  }

  // The page's state, also the test hook.
  const view = {
    connected: false,
    refusal: null, // the server's reason when it refused the event stream
    events: 0,
    last: null,
    renderer: null,
    reference: null,
    drawn: null, // the event the model was last drawn with: its timestamp_ns and quat
    firstDrawnMs: null, // performance.now() when the model was first drawn: the benchmark's
    // null until the model has been drawn with an event's orientation.
    modelQuaternion() {
      return renderer && renderer.drawn ? renderer.applied() : null;
    },
    gauges() {
      const levels = {};
      document.querySelectorAll(".gauge").forEach((g) => {
        levels[g.dataset.name] = g.querySelectorAll(".segs i.on").length;
      });
      return levels;
    },
  };
  window.orvaneView = view;

  let renderer = null;
  const plots = [
    ["plot-accel", "acceleration", "m/s²", ["x", "y", "z"], "accel"],
    ["plot-gyro", "angular rate", "rad/s", ["x", "y", "z"], "gyro"],
    ["plot-mag", "magnetic field", "µT", ["x", "y", "z"], "mag"],
    ["plot-euler", "Euler angles", "°", ["roll", "pitch", "yaw"], "euler"],
  ].map(([id, title, unit, names, key]) => {
    const plot = new Plot($(id), title, unit, names, [COLORS.x, COLORS.y, COLORS.z]);
    plot.key = key;
    plot.wraps = key === "euler";
    return plot;
  });
  const cloud = [];
  const arrivals = []; // when the events of the last second arrived, for the display rate
  let dirty = false;

  function shownQuaternion() {
    const q = normalized(view.last.quat);
    return view.reference ? multiply(conjugate(view.reference), q) : q;
  }

  function frame() {
    dirty = false;
    if (!view.last) return;
    if (renderer) {
      renderer.draw(shownQuaternion());
      renderer.drawn = true;
      view.drawn = { timestamp_ns: view.last.timestamp_ns, quat: view.last.quat };
      if (view.firstDrawnMs === null) view.firstDrawnMs = performance.now();
    }
    for (const plot of plots) plot.draw();
    drawCloud($("mag-cloud"), cloud);
  }
  function redraw() {
    if (!dirty) {
      dirty = true;
      requestAnimationFrame(frame);
    }
  }

  function setText(id, text) {
    const el = $(id);
    if (el.textContent !== text) el.textContent = text;
  }

  function showCalibration(c) {
    for (const name of ["sys", "gyro", "accel", "mag"]) {
      const gauge = document.querySelector('.gauge[data-name="' + name + '"]');
      const level = String(c[name]);
      if (gauge.dataset.level === level) continue;
      gauge.dataset.level = level;
      gauge.querySelectorAll(".segs i").forEach((seg, i) => {
        seg.classList.toggle("on", i < c[name]);
      });
      gauge.querySelector(".level").textContent = level;
    }
    const hint = $("hint");
    hint.classList.toggle("done", !c.hint);
    setText("hint", c.hint ? c.hint.split("; ").join("\n") : "fully calibrated");
  }

  // The display rate is the events of the last second, and the status says when they stopped
  // coming on an open stream (a chip that stopped answering): both also without events.
  function showArrivals() {
    const now = performance.now();
    while (arrivals.length && arrivals[0] < now - 1000) arrivals.shift();
    setText("display-rate", arrivals.length + " Hz");
    showStatus();
  }

  function showHealth(e) {
    arrivals.push(performance.now());
    showArrivals();
    setText("rate", e.rate_hz.toFixed(1) + " Hz");
    setText("missed", String(e.missed));
    setText("write-failures", String(e.diagnostics.write_failures));
    setText("read-failures", String(e.diagnostics.read_failures));
    setText("reconnects", String(e.diagnostics.reconnect_attempts));
    setText("inconsistent-frames", String(e.diagnostics.inconsistent_frames));
    setText("overruns-retried", String(e.diagnostics.overruns_retried));
    setText("configurations-restored", String(e.diagnostics.configurations_restored));
    setText("temp", e.temp + " °C");
    setText("events", String(view.events));
    const r = e.euler;
    setText("euler-text", "roll " + r.roll.toFixed(1) + "°  pitch " + r.pitch.toFixed(1) +
      "°  yaw " + r.yaw.toFixed(1) + "°");
  }

  function onEvent(message) {
    const e = JSON.parse(message.data);
    view.last = e;
    view.events += 1;
    for (const plot of plots) {
      const v = plot.key === "euler" ? [e.euler.roll, e.euler.pitch, e.euler.yaw] : e[plot.key];
      plot.add(e.t, v);
    }
    cloud.push(e.mag);
    if (cloud.length > CLOUD_POINTS) cloud.shift();
    showCalibration(e.calibration);
    showHealth(e);
    redraw();
  }

  function showStatus() {
    const status = $("status");
    const waiting = view.connected && !arrivals.length;
    const refused = view.refusal ? "disconnected: " + view.refusal : "disconnected";
    status.textContent =
      !view.connected ? refused : waiting ? "connected, no new samples" : "connected";
    status.className = "status " + (view.connected && !waiting ? "connected" : "disconnected");
  }

  function setConnected(connected) {
    view.connected = connected;
    if (connected) view.refusal = null;
    showStatus();
  }

  // EventSource does not show an answer it refused. Asked again, the server says why (the
  // text of its refusal, e.g. that too many pages are open); a stream that opens this time is
  // let go at once.
  function askWhyRefused() {
    const abort = new AbortController();
    return fetch("/events", { signal: abort.signal, cache: "no-store" })
      .then((r) => (r.ok ? (abort.abort(), null) : r.text()))
      .then((text) => text && text.trim())
      .catch(() => null);
  }

  // EventSource retries by itself after the server's `retry` while it is CONNECTING; when it
  // gives up (CLOSED, e.g. an answer that is not an event stream) the page starts a new one.
  function connect() {
    const source = new EventSource("/events");
    source.onopen = () => setConnected(true);
    source.onmessage = onEvent;
    source.onerror = () => {
      setConnected(false);
      if (source.readyState !== EventSource.CLOSED) return;
      askWhyRefused().then((reason) => {
        view.refusal = reason;
        showStatus();
        setTimeout(connect, 1000);
      });
    };
  }

  function useRenderer(make, reason) {
    const container = $("model");
    container.textContent = "";
    renderer = make(container);
    view.renderer = renderer.name;
    setText("renderer-name", renderer.label + (reason ? " (" + reason + ")" : ""));
    if (view.last) redraw();
  }

  function startRenderer(threeAvailable) {
    const forced = new URLSearchParams(location.search).get("renderer");
    if (forced === "canvas") return useRenderer(canvasRenderer, "asked for in the address");
    if (!threeAvailable) return useRenderer(canvasRenderer, "three.js is not installed");
    const script = document.createElement("script");
    script.src = "/lib/three.min.js";
    script.onload = () => {
      try {
        useRenderer(threeRenderer);
      } catch (error) {
        useRenderer(canvasRenderer, error.message);
      }
    };
    script.onerror = () => useRenderer(canvasRenderer, "three.js did not load");
    document.head.appendChild(script);
  }

  $("set-reference").addEventListener("click", () => {
    if (!view.last) return;
    view.reference = normalized(view.last.quat);
    $("clear-reference").disabled = false;
    redraw();
  });
  $("clear-reference").addEventListener("click", () => {
    view.reference = null;
    $("clear-reference").disabled = true;
    redraw();
  });

  // /info says what the server has: the bus, the rates and whether three.js is installed (asking
  // for a missing file would put an error in the console).
  fetch("/info")
    .then((r) => (r.ok ? r.json() : {}))
    .catch(() => ({}))
    .then((info) => {
      if (info.bus) setText("bus", info.bus + ", reading at " + info.rate_hz + " Hz");
      startRenderer(info.three !== false);
    });
  window.addEventListener("resize", () => {
    if (renderer) renderer.resize();
    redraw();
  });
  setInterval(showArrivals, 500);
  connect();
})();

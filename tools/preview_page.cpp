/*
 * Holds the page and its script as two string constants, served unchanged. The page has only empty
 * elements with ids, which the script looks up and fills, so an id must change in both together.
 * In the script, poll loops over /state and hands each new version to show, which redraws
 * controls, scrubber, source, log and frame. The other way, a moved control or scrubber goes
 * through post and flush to /change, and its result comes back later as a new version through
 * poll.
 */
#include "preview_page.h"

namespace qelfx {

// The text must not contain the closing delimiter of the raw string. It has to fit the
// Content-Security-Policy set in add_routes: the script is loaded from /preview.js because inline
// scripts are barred, while the inline style element is allowed. The empty data: icon saves the
// browser a request for one. The script tag stands last in the body, so the elements exist when it
// runs. Frame and scrubber start hidden until show has a state for them. The dot's margins of -5px
// centre its 10px on the chosen point, and touch-action keeps a finger's drag from scrolling the
// page.
const char kPreviewPage[] = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>qelfx preview</title>
<link rel="icon" href="data:,">
<style>
body { font: 14px/1.4 system-ui, sans-serif; margin: 0; background: #202124; color: #e8eaed; }
header { padding: 8px 16px; background: #303134; }
header h1 { font-size: 15px; margin: 0; font-weight: 600; }
main { display: flex; flex-wrap: wrap; gap: 16px; padding: 16px; }
#view { flex: 1 1 480px; min-width: 320px; }
#frame { max-width: 100%; image-rendering: pixelated; background: repeating-conic-gradient(#555 0 25%, #444 0 50%) 0 0 / 16px 16px; }
#status.failed { color: #f28b82; font-weight: 600; }
#side { flex: 1 1 360px; min-width: 0; max-width: 520px; }
.control { margin: 0 0 12px; }
.control > label { display: block; color: #bdc1c6; }
.control input[type=range] { width: 240px; vertical-align: middle; }
.control output { margin-left: 8px; font-variant-numeric: tabular-nums; }
.pad { position: relative; width: 160px; height: 160px; background: #3c4043; cursor: crosshair; touch-action: none; }
.pad .dot { position: absolute; width: 10px; height: 10px; margin: -5px 0 0 -5px; border-radius: 50%; background: #8ab4f8; }
#scrubber input { width: 100%; }
#source { font: 13px/1.45 ui-monospace, monospace; background: #171717; padding: 8px 0; overflow-x: auto; }
#source .line { white-space: pre; padding: 0 8px; }
#source .no { display: inline-block; width: 3em; color: #777; text-align: right; margin-right: 1em; user-select: none; }
#source .error { background: #5c2b29; }
#source .message { white-space: pre-wrap; color: #f28b82; padding: 2px 8px 4px 4.5em; }
#log { white-space: pre-wrap; color: #9aa0a6; font: 12px ui-monospace, monospace; }
</style>
</head>
<body>
<header><h1 id="title">qelfx preview</h1></header>
<main>
<section id="view">
<p id="status">Waiting for the first frame&hellip;</p>
<img id="frame" alt="the rendered frame" hidden>
<div id="scrubber" hidden><input id="scrub" type="range" min="0" max="0" step="1" value="0"> <span id="frameno"></span></div>
<pre id="log"></pre>
</section>
<section id="side">
<div id="controls"></div>
<div id="source"></div>
</section>
</main>
<script src="/preview.js"></script>
</body>
</html>
)html";

// flush sends one request at a time. Meanwhile pending keeps one value per key, so a drag over
// 0.1, 0.2 and 0.3 during the first request sends 0.1 and then 0.3. The "p." prefix keeps a
// parameter called frame apart from the scrubber's key. controlsKey leaves the values out: a new
// value alone must not rebuild the controls, or a slider would vanish under the pointer. Likewise
// the scrubber is not set while it has the focus. The version in the picture's address makes the
// browser load each new frame. After a failed request poll waits a second, so it does not spin.
const char kPreviewScript[] = R"js('use strict';
// The page of qelfx --preview: waits for each new state, rebuilds the
// controls when the parameters change, and posts every move of a control
// at once, one request at a time, the latest value winning.
(function () {
  const $ = (id) => document.getElementById(id);
  let version = -1;
  let controlsKey = '';
  let sending = false;
  const pending = new Map();

  function post(key, value) {
    pending.set(key, value);
    flush();
  }

  async function flush() {
    if (sending || pending.size === 0) {
      return;
    }
    sending = true;
    const body = new URLSearchParams();
    for (const [key, value] of pending) {
      body.append(key, value);
    }
    pending.clear();
    try {
      await fetch('/change', { method: 'POST', body });
    } catch (e) {
      $('status').textContent = 'qelfx does not answer: has it ended?';
    }
    sending = false;
    flush();
  }

  function element(tag, props) {
    const e = document.createElement(tag);
    Object.assign(e, props || {});
    return e;
  }

  function hex(values) {
    return '#' + values.slice(0, 3).map((v) => {
      const byte = Math.round(Math.min(Math.max(v, 0), 1) * 255);
      return byte.toString(16).padStart(2, '0');
    }).join('');
  }

  function slider(c, i, send) {
    const input = element('input', { type: 'range', min: c.min[i], max: c.max[i], step: c.step[i] });
    input.value = c.value[i];
    const shown = element('output', { textContent: String(c.value[i]) });
    input.addEventListener('input', () => {
      shown.textContent = input.value;
      send(i, Number(input.value));
    });
    const span = element('span');
    span.append(input, shown);
    return span;
  }

  function point(c, send) {
    const pad = element('div', { className: 'pad' });
    const dot = element('div', { className: 'dot' });
    const shown = element('output');
    pad.append(dot);
    const place = (v) => {
      const fx = (v[0] - c.min[0]) / ((c.max[0] - c.min[0]) || 1);
      const fy = (v[1] - c.min[1]) / ((c.max[1] - c.min[1]) || 1);
      dot.style.left = (fx * 100) + '%';
      dot.style.top = (fy * 100) + '%';
      shown.textContent = v.map((x) => x.toFixed(3)).join(', ');
    };
    const move = (event) => {
      const box = pad.getBoundingClientRect();
      const fx = Math.min(Math.max((event.clientX - box.left) / box.width, 0), 1);
      const fy = Math.min(Math.max((event.clientY - box.top) / box.height, 0), 1);
      const v = [c.min[0] + fx * (c.max[0] - c.min[0]), c.min[1] + fy * (c.max[1] - c.min[1])];
      place(v);
      send(0, v[0]);
      send(1, v[1]);
    };
    pad.addEventListener('pointerdown', (event) => {
      pad.setPointerCapture(event.pointerId);
      move(event);
    });
    pad.addEventListener('pointermove', (event) => {
      if (pad.hasPointerCapture(event.pointerId)) {
        move(event);
      }
    });
    place(c.value);
    const span = element('span');
    span.append(pad, shown);
    return span;
  }

  function control(c) {
    const row = element('div', { className: 'control' });
    row.dataset.name = c.name;
    row.dataset.widget = c.widget;
    row.append(element('label', { textContent: c.label + ' (' + c.kind + ')' }));
    const values = c.value.slice();
    const send = (i, v) => {
      values[i] = v;
      post('p.' + c.name, values.join(','));
    };
    if (c.widget === 'slider' || c.widget === 'sliders') {
      values.forEach((v, i) => row.append(slider(c, i, send)));
    } else if (c.widget === 'number') {
      const input = element('input', { type: 'number', step: 1 });
      input.value = c.value[0];
      input.addEventListener('input', () => {
        if (input.value !== '') {
          send(0, Math.round(Number(input.value)));
        }
      });
      row.append(input);
    } else if (c.widget === 'checkbox') {
      const input = element('input', { type: 'checkbox', checked: c.value[0] !== 0 });
      input.addEventListener('change', () => send(0, input.checked ? 1 : 0));
      row.append(input);
    } else if (c.widget === 'colour') {
      const input = element('input', { type: 'color', value: hex(c.value) });
      input.addEventListener('input', () => {
        for (let i = 0; i < 3; ++i) {
          values[i] = parseInt(input.value.substr(1 + 2 * i, 2), 16) / 255;
        }
        send(0, values[0]);
      });
      row.append(input);
      if (values.length === 4) {
        row.append(slider(c, 3, send));
      }
    } else if (c.widget === 'point') {
      row.append(point(c, send));
    }
    return row;
  }

  function showControls(controls) {
    const key = JSON.stringify(controls.map((c) => [c.name, c.widget, c.label, c.min, c.max, c.step]));
    if (key === controlsKey) {
      return;
    }
    controlsKey = key;
    const box = $('controls');
    box.textContent = '';
    controls.forEach((c) => box.append(control(c)));
  }

  function showSource(text, errors) {
    const at = new Map();
    errors.forEach((e) => at.set(e.line, (at.get(e.line) || []).concat([e.text])));
    const lines = text.split('\n');
    if (lines.length > 1 && lines[lines.length - 1] === '') {
      lines.pop();
    }
    const box = $('source');
    box.textContent = '';
    lines.forEach((text, i) => {
      const n = i + 1;
      const line = element('div', { className: at.has(n) ? 'line error' : 'line' });
      line.dataset.line = n;
      line.append(element('span', { className: 'no', textContent: String(n) }), text);
      box.append(line);
      (at.get(n) || []).forEach((message) => {
        const shown = element('div', { className: 'message', textContent: message });
        shown.dataset.line = n;
        box.append(shown);
      });
    });
  }

  function showScrubber(s) {
    $('scrubber').hidden = !s.scrub;
    const scrub = $('scrub');
    scrub.max = s.frames > 0 ? s.frames - 1 : Math.max(s.frame + 100, 100);
    if (document.activeElement !== scrub) {
      scrub.value = s.frame;
    }
    $('frameno').textContent = 'frame ' + (s.frame + 1) + (s.frames > 0 ? ' of ' + s.frames : '');
  }

  function show(s) {
    document.title = 'qelfx preview: ' + s.title;
    $('title').textContent = s.title + ' (' + s.size[0] + ' x ' + s.size[1] + ')';
    showControls(s.controls);
    showScrubber(s);
    showSource(s.source, s.errors);
    $('log').textContent = s.log.join('\n');
    const status = $('status');
    status.className = s.ok ? 'ok' : 'failed';
    status.textContent = s.ok ? '' : 'The effect failed: ' + (s.errors.length ? 'see its lines below.' : 'see the messages.');
    const frame = $('frame');
    if (s.ok) {
      const shown = s.version;
      frame.onload = () => {
        frame.dataset.version = shown;
      };
      frame.src = '/frame.png?v=' + shown;
    }
    frame.hidden = !s.ok;
  }

  async function poll() {
    for (;;) {
      try {
        const response = await fetch('/state?after=' + version);
        const s = await response.json();
        if (s.version !== version) {
          version = s.version;
          show(s);
        }
      } catch (e) {
        $('status').className = 'failed';
        $('status').textContent = 'qelfx does not answer: has it ended?';
        await new Promise((resolve) => setTimeout(resolve, 1000));
      }
    }
  }

  $('scrub').addEventListener('input', () => post('frame', $('scrub').value));
  poll();
})();
)js";

} // namespace qelfx

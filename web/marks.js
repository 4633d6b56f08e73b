// The marks layer shared by the share window and the overlay: the peers'
// strokes and pointers (qev://ptr) drawn on a canvas over a picture whose
// place the page gives, the user's own pen turned into stroke commands and
// the own pointer into pointer moves.
// Points are fractions of the shared picture (0 to 1 on each axis).
// Each participant's strokes and pointer take the colour of the colour number
// the snapshot gives that participant, so a stroke looks the same to all.
'use strict';

const MAX_STROKES = 256;        // older strokes fall away first
const MAX_POINTS = 4096;        // per stroke; further points are not kept
const SEND_EVERY_MS = 40;       // the own pen's points go out in batches
const COLOURS = ['#ffd400', '#ff2d55', '#2ee6a6', '#3da5ff'];  // by colour number

class Marks {
  constructor(canvas, placeOf, snapshotOf) {
    this.canvas = canvas;
    this.placeOf = placeOf;     // () => {x, y, width, height} in CSS pixels
    this.snapshotOf = snapshotOf;  // () => the page's latest snapshot
    this.strokes = new Map();   // "peer sid" -> {points, by}
    this.pointers = new Map();  // peer -> point
    this.own = null;            // the stroke being drawn here
    this.nextSid = 1;
    this.queued = [];
    this.timer = null;
    window.qev.listen('qev://ptr', (e) => this.remote(e.payload));
  }

  // The user's own participant id.
  self() {
    const s = this.snapshotOf();
    return s && s.me ? s.me.id : undefined;
  }

  colourOf(id) {
    const s = this.snapshotOf();
    const person = !s ? null : s.me && s.me.id === id ? s.me : (s.roster || []).find((p) => p.id === id);
    const n = person ? person.colour : 0;
    return COLOURS[Number.isInteger(n) ? n % COLOURS.length : 0];
  }

  remote(p) {
    // The own strokes are drawn as they are made.
    if (!p || typeof p.peerId !== 'string' || p.peerId === this.self()) return;
    const key = p.peerId + ' ' + p.sid;
    if (p.kind === 'clear') {
      for (const k of [...this.strokes.keys()]) if (k.startsWith(p.peerId + ' ')) this.strokes.delete(k);
    } else if (p.kind === 'stroke' && Array.isArray(p.points)) {
      const s = this.strokes.get(key) || this.add(key, p.peerId);
      for (const pt of p.points) if (s.points.length < MAX_POINTS && valid(pt)) s.points.push(pt);
    } else if (p.kind === 'pointer' && valid(p.point)) {
      this.pointers.set(p.peerId, p.point);
    } else if (p.kind === 'pointerOff') {
      this.pointers.delete(p.peerId);
    }
    this.draw();
  }

  add(key, by) {
    if (this.strokes.size >= MAX_STROKES) this.strokes.delete(this.strokes.keys().next().value);
    const s = {points: [], by};
    this.strokes.set(key, s);
    return s;
  }

  // The pointer's place as a fraction of the picture; null outside it.
  fraction(e) {
    const box = this.canvas.getBoundingClientRect();
    const r = this.placeOf();
    if (!r || r.width <= 0 || r.height <= 0) return null;
    const x = (e.clientX - box.left - r.x) / r.width;
    const y = (e.clientY - box.top - r.y) / r.height;
    if (x < 0 || y < 0 || x > 1 || y > 1) return null;
    return {x, y};
  }

  // The own pen: pointer events of `target` become strokes while `penOn()`.
  attachPen(target, penOn) {
    target.addEventListener('pointerdown', (e) => {
      if (!penOn() || e.button !== 0) return;
      const at = this.fraction(e);
      if (!at) return;
      try {
        target.setPointerCapture(e.pointerId);
      } catch (error) {
        // A pointer that is not active any more: the stroke goes on without capture.
      }
      const sid = this.nextSid;
      this.nextSid = (sid % 4294967295) + 1;
      this.own = {sid, stroke: this.add('own ' + sid, this.self())};
      this.point(at);
    });
    target.addEventListener('pointermove', (e) => {
      if (!this.own) return;
      const at = this.fraction(e);
      if (at) this.point(at);
    });
    const end = () => {
      if (!this.own) return;
      const sid = this.own.sid;
      this.flush();
      this.own = null;
      window.qev.invoke('stroke_end', {sid}).catch(() => {});
    };
    target.addEventListener('pointerup', end);
    target.addEventListener('pointercancel', end);
  }

  // The own pointer over `target` while `allowed()` (and no stroke is being
  // drawn): its latest place goes out at most every SEND_EVERY_MS, and null
  // once it leaves the picture.
  attachPointer(target, allowed) {
    let latest;           // undefined: nothing waiting; null: the pointer left
    let shown = false;    // the others see the pointer now
    let timer = null;
    const send = () => {
      timer = null;
      if (latest === undefined) return;
      const point = latest;
      latest = undefined;
      shown = point !== null;
      window.qev.invoke('pointer_move', {point}).catch(() => {});
    };
    const queue = (point) => {
      if (point === null && !shown && latest === undefined) return;
      latest = point;
      if (!timer) timer = setTimeout(send, point === null ? 0 : SEND_EVERY_MS);
    };
    target.addEventListener('pointermove', (e) => {
      if (this.own) return;
      queue(allowed() ? this.fraction(e) : null);
    });
    target.addEventListener('pointerleave', () => queue(null));
  }

  point(at) {
    if (this.own.stroke.points.length < MAX_POINTS) this.own.stroke.points.push(at);
    this.queued.push(at);
    if (!this.timer) this.timer = setTimeout(() => this.flush(), SEND_EVERY_MS);
    this.draw();
  }

  flush() {
    clearTimeout(this.timer);
    this.timer = null;
    if (!this.own || this.queued.length === 0) return;
    const points = this.queued.splice(0);
    window.qev.invoke('stroke_points', {sid: this.own.sid, points}).catch(() => {});
  }

  // Marks of someone no longer in the call go with them.
  follow() {
    const s = this.snapshotOf();
    if (!s || !s.me) return;
    const present = new Set([s.me.id, ...(s.roster || []).map((p) => p.id)]);
    let changed = false;
    for (const [key, stroke] of [...this.strokes])
      if (!present.has(stroke.by)) this.strokes.delete(key), changed = true;
    for (const peer of [...this.pointers.keys()])
      if (!present.has(peer)) this.pointers.delete(peer), changed = true;
    if (changed) this.draw();
  }

  clear() {
    this.strokes.clear();
    this.pointers.clear();
    this.draw();
  }

  draw() {
    const c = this.canvas;
    const dpr = window.devicePixelRatio || 1;
    const w = Math.round(c.clientWidth * dpr);
    const h = Math.round(c.clientHeight * dpr);
    if (c.width !== w || c.height !== h) {
      c.width = w;
      c.height = h;
    }
    const g = c.getContext('2d');
    g.clearRect(0, 0, w, h);
    const r = this.placeOf();
    if (!r) return;
    const px = (pt) => [(r.x + pt.x * r.width) * dpr, (r.y + pt.y * r.height) * dpr];
    g.lineCap = 'round';
    g.lineJoin = 'round';
    g.lineWidth = 4 * dpr;
    for (const s of this.strokes.values()) {
      if (s.points.length === 0) continue;
      g.strokeStyle = this.colourOf(s.by);
      g.beginPath();
      g.moveTo(...px(s.points[0]));
      for (const pt of s.points.slice(1)) g.lineTo(...px(pt));
      if (s.points.length === 1) g.lineTo(...px(s.points[0]));
      g.stroke();
    }
    for (const [peer, pt] of this.pointers) {
      const [x, y] = px(pt);
      g.fillStyle = this.colourOf(peer);
      g.beginPath();
      g.arc(x, y, 6 * dpr, 0, 2 * Math.PI);
      g.fill();
    }
  }
}

function valid(pt) {
  return pt && Number.isFinite(pt.x) && Number.isFinite(pt.y) && pt.x >= 0 && pt.x <= 1 && pt.y >= 0 && pt.y <= 1;
}

window.QevMarks = Marks;

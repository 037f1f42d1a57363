// A clock for page tests: timers fire only when the test advances time.
export class FakeClock {
  constructor(start = 0) {
    this.now = start;
    this.timers = new Map();
    this.next = 1;
  }
  setTimeout(callback, ms = 0) {
    const id = this.next++;
    this.timers.set(id, { at: this.now + ms, callback, every: 0 });
    return id;
  }
  setInterval(callback, ms) {
    const id = this.next++;
    this.timers.set(id, { at: this.now + ms, callback, every: ms });
    return id;
  }
  clearTimeout(id) { this.timers.delete(id); }
  clearInterval(id) { this.timers.delete(id); }
  pending() { return this.timers.size; }
  async settle() {
    for (let i = 0; i < 20; i += 1) await Promise.resolve();
    await new Promise((resolve) => setImmediate(resolve));
  }
  async advance(ms) {
    const end = this.now + ms;
    for (;;) {
      await this.settle();
      let due = null;
      for (const [id, timer] of this.timers) if (timer.at <= end && (!due || timer.at < due[1].at)) due = [id, timer];
      if (!due) break;
      const [id, timer] = due;
      this.now = timer.at;
      if (timer.every) timer.at += timer.every; else this.timers.delete(id);
      timer.callback();
    }
    this.now = end;
    await this.settle();
  }
}

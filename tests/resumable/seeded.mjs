// A small seeded generator of whole numbers, so that a failing run's random offsets can be run
// again: generator(seed) gives a function (low, high) that draws from low to high, both included.
export function generator(start) {
  let state = start >>> 0;
  return (low, high) => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = Math.imul(state ^ (state >>> 15), 1 | state);
    t ^= t + Math.imul(t ^ (t >>> 7), 61 | t);
    return low + Math.floor((((t ^ (t >>> 14)) >>> 0) / 4294967296) * (high - low + 1));
  };
}

// Node.js 20 has no Promise.withResolvers, which a dependency of libp2p (it-queue, through
// mortice) calls; Node.js 22 has it. Loaded before anything else with `node --import`.
if (typeof Promise.withResolvers !== "function") {
  Promise.withResolvers = function withResolvers() {
    let resolve;
    let reject;
    const promise = new this((res, rej) => {
      resolve = res;
      reject = rej;
    });
    return { promise, resolve, reject };
  };
}

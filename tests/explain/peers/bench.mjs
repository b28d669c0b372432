// Times the reference runtime the way explain_bench times ours: per run an empty sequence, the
// prompt ids (1000 + 7919 i) mod 150000, then tokens in all; the first run is discarded.
// Usage: node bench.mjs MODEL THREADS [RUNS] [PROMPT_TOKENS] [TOKENS]
import { getLlama, LlamaLogLevel } from "node-llama-cpp";

const [modelPath, threadsText, runsText = "5", promptText = "400", tokensText = "64"] =
  process.argv.slice(2);
const threads = Number(threadsText), runs = Number(runsText);
const promptTokens = Number(promptText), tokens = Number(tokensText);
const median = (v) => {
  const s = [...v].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const loadStart = performance.now();
const llama = await getLlama({ gpu: false, build: "never", logLevel: LlamaLogLevel.error });
const model = await llama.loadModel({ modelPath });
const context = await model.createContext({
  contextSize: promptTokens + tokens + 16,
  batchSize: 512,
  threads,
});
const loadSeconds = (performance.now() - loadStart) / 1000;
const sequence = context.getSequence();
const prompt = Array.from({ length: promptTokens }, (_, i) => (1000 + 7919 * i) % 150000);
const promptRates = [], generationRates = [];
for (let run = 0; run < runs; run++) {
  await sequence.clearHistory();
  const start = performance.now();
  let first = 0, count = 0;
  for await (const token of sequence.evaluate(prompt, {
    temperature: 0.2, seed: 42, topK: 0, topP: 1, minP: 0, yieldEogToken: true,
  })) {
    if (count === 0) first = performance.now();
    if (++count === tokens) break;
  }
  const end = performance.now();
  if (run === 0) continue;
  promptRates.push(promptTokens / ((first - start) / 1000));
  generationRates.push((tokens - 1) / ((end - first) / 1000));
}
console.log(`reference: ${threads} threads, load ${loadSeconds.toFixed(3)} s (runtime and model)`);
console.log(`prompt ${promptTokens} tokens: ${median(promptRates).toFixed(1)} tokens/s (median of ${promptRates.length} warm runs)`);
console.log(`generation ${tokens - 1} tokens: ${median(generationRates).toFixed(1)} tokens/s`);
console.log(`peak RSS ${(process.resourceUsage().maxRSS / 1024).toFixed(1)} MiB`);
process.exit(0);

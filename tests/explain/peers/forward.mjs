// Runs GGUF models on the reference runtime and prints, for each model and each prompt of the
// input, the log-probabilities of the whole vocabulary after the prompt, relative to the most
// likely token (null where the probability underflows), and the greedy continuation.
// Usage: node forward.mjs INPUT_JSON
//   input: {"models": [path], "threads": n, "prompts": [[ids]], "greedy": n}
//   output: [[{"logits": [...], "greedy": [...]} per prompt] per model]
import { readFileSync } from "node:fs";
import { getLlama, LlamaLogLevel } from "node-llama-cpp";

const fullVocabulary = { temperature: 1, topK: 0, topP: 1, minP: 0 };

async function runModel(llama, modelPath, input) {
  const model = await llama.loadModel({ modelPath });
  const longest = Math.max(...input.prompts.map((p) => p.length));
  const context = await model.createContext({
    contextSize: longest + input.greedy + 16,
    threads: input.threads,
    flashAttention: false,
  });
  const sequence = context.getSequence();
  const results = [];
  for (const prompt of input.prompts) {
    await sequence.clearHistory();
    const last = prompt.length - 1;
    const evaluated = await sequence.controlledEvaluate(
      prompt.map((token, i) =>
        i === last ? [token, { generateNext: { probabilities: true, options: fullVocabulary } }] : token,
      ),
    );
    const probabilities = evaluated[last].next.probabilities;
    let best = 0;
    for (const p of probabilities.values()) best = Math.max(best, p);
    const relative = [];
    for (const [token, p] of probabilities) relative[token] = p > 0 ? Math.log(p / best) : null;
    for (let i = 0; i < relative.length; i++) if (relative[i] === undefined) relative[i] = null;

    await sequence.clearHistory();
    const greedy = [];
    for await (const token of sequence.evaluate(prompt, { temperature: 0, yieldEogToken: true })) {
      greedy.push(token);
      if (greedy.length === input.greedy) break;
    }
    results.push({ logits: relative, greedy });
  }
  await context.dispose();
  await model.dispose();
  return results;
}

const input = JSON.parse(readFileSync(process.argv[2], "utf8"));
const llama = await getLlama({ gpu: false, build: "never", logLevel: LlamaLogLevel.error });
const all = [];
for (const modelPath of input.models) all.push(await runModel(llama, modelPath, input));
process.stdout.write(JSON.stringify(all));

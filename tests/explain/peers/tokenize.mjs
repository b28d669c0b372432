// Encodes each text of a JSON list with the reference tokenizer and prints, per text, its ids
// (no tokens added) and the decoding of those ids with special tokens left out.
// Usage: node tokenize.mjs TOKENIZER_JSON TOKENIZER_CONFIG_JSON INPUT_JSON
import { readFileSync } from "node:fs";
import { Tokenizer } from "@huggingface/tokenizers";

const [tokenizerPath, configPath, inputPath] = process.argv.slice(2);
const tokenizer = new Tokenizer(
  JSON.parse(readFileSync(tokenizerPath, "utf8")),
  JSON.parse(readFileSync(configPath, "utf8")),
);
const texts = JSON.parse(readFileSync(inputPath, "utf8"));
const out = texts.map((text) => {
  const ids = tokenizer.encode(text, { add_special_tokens: false }).ids;
  const decoded = tokenizer.decode(ids, {
    skip_special_tokens: true,
    clean_up_tokenization_spaces: false,
  });
  return { ids, decoded };
});
process.stdout.write(JSON.stringify(out));

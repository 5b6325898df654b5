// The page scripts as the tool embeds them: each file of src/page, and the
// page API joined from its parts in name order, as the build joins them.
import { readFileSync, readdirSync } from 'node:fs';

const pageDir = new URL('../../src/page/', import.meta.url);

export const read = (name) => readFileSync(new URL(name, pageDir), 'utf8');

export function readPageApi() {
  const partsDir = new URL('page_api/', pageDir);
  return readdirSync(partsDir)
    .filter((name) => name.endsWith('.js'))
    .sort()
    .map((name) => readFileSync(new URL(name, partsDir), 'utf8'))
    .join('');
}

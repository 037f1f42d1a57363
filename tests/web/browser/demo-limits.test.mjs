// The demo's situations of accounts, limits and organisations draw every view without a page error.
import { testSituations } from './demo-situations.mjs';

testSituations('each prepared situation of accounts, limits and organisations draws every view without a page error',
  ['fleet=1', 'ceilings=reached', 'tokens=reached', 'quota-review=1', 'long=1', 'org=ended', 'org=setup&seat=away']);

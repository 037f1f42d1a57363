// The demo's situations of chains, boards, shells, machines and missing answers draw every view without a page
// error.
import { testSituations } from './demo-situations.mjs';

testSituations('each prepared situation of chains, boards, shells and machines draws every view without a page error',
  ['chains=reasons', 'chains=failed', 'board-waiting=1', 'shell=held', 'shell=notice', 'remote=failed',
    'events=missing&given=missing', 'empty=1']);

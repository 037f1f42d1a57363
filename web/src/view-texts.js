// The views' entries in the frame: key, navigation label, page title, subtitle and icon path, and
// the titles of the load-failure states. Every text is a key of the text table.

export const VIEW_TEXTS = [
  { key: 'accounts', label: 'Accounts', title: 'Accounts', subtitle: 'Switch Claude Code, keep sign-ins fresh and watch quota.',
    icon: 'M5.5 7a2.5 2.5 0 1 0 0-5 2.5 2.5 0 0 0 0 5ZM1.5 14c0-2.5 1.8-4 4-4s4 1.5 4 4M11 3.5h3.5M11 7h3.5M11 10.5h3.5' },
  { key: 'tokens', label: 'API keys', title: 'API keys',
    subtitle: "API keys agents run on: the machine's, and one per group.",
    icon: 'M6 10a3.5 3.5 0 1 1 2.6-1.2L14.5 14.7M12 12.2l1.4-1.4M10.4 10.6l1.2-1.2M4.2 6.5h.01' },
  { key: 'projects', label: 'Classes', title: 'Classes',
    subtitle: "Seats by importance: owner's orders first, then the harness, standing agents, ordinary work and healing.",
    icon: 'M1.5 4.5V12a1 1 0 0 0 1 1h11a1 1 0 0 0 1-1V6a1 1 0 0 0-1-1H8L6.5 3h-4a1 1 0 0 0-1 1.5Z' },
  { key: 'agents', label: 'Agents', title: 'Agents',
    subtitle: 'Choose which coding agents take over work, and connect them to Lanternwick.',
    icon: 'M3 4.5h10a1 1 0 0 1 1 1V12a1 1 0 0 1-1 1H3a1 1 0 0 1-1-1V5.5a1 1 0 0 1 1-1ZM5 7.5l1.5 1.5L5 10.5M8.5 10.5H11M8 4.5V2' },
  { key: 'sessions', label: 'Sessions', title: 'Sessions',
    subtitle: 'Every coding session here and on your other machines: what needs you, what runs, what waits and what ended.',
    icon: 'M2.5 3h11a1 1 0 0 1 1 1v6.5a1 1 0 0 1-1 1h-11a1 1 0 0 1-1-1V4a1 1 0 0 1 1-1ZM5.5 14h5M8 11.5V14M4.5 5.5l1.8 1.5-1.8 1.5M8 8.5h3' },
  { key: 'activity', label: 'Activity', title: 'Activity', subtitle: 'Local account and session events.',
    icon: 'M1.5 8h3l2-5 3 10 2-5h3' },
  { key: 'stats', label: 'Statistics', title: 'Statistics',
    subtitle: 'Which accounts and agents work in which groups, and where tokens go.',
    icon: 'M2 14h12M4 14V9M7 14V5M10 14V8M13 14V3' },
  { key: 'settings', label: 'Settings', title: 'Settings',
    subtitle: 'How Lanternwick switches, lends, updates and backs up on this computer.',
    icon: 'M2 4.5h7M12 4.5h2M2 11.5h2M7 11.5h7M10.5 3v3M5.5 10v3' },
  { key: 'about', label: 'About', title: 'About Lanternwick', subtitle: 'Deliberate account switching for coding sessions.',
    icon: 'M8 14.5a6.5 6.5 0 1 0 0-13 6.5 6.5 0 0 0 0 13ZM8 7.2V11M8 5h.01' },
];

export const LOAD_ERROR_TITLES = { accounts: 'Unable to load accounts', projects: 'Unable to load groups', activity: 'Unable to load activity' };

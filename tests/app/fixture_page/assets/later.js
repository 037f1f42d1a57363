export const loaded = "yes";

export const pageTitle = "Lanternwick fixture page";

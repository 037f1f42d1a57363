// Settings of the build the page shows, given to the bundler by the build (web/CMakeLists.txt):
// where usage counts go, the licence sentence, the maker's licensing and product pages, and the
// contact address. Outside a bundle (the page's unit tests) each is empty.
/* global LANTERNWICK_ANALYTICS_HOST, LANTERNWICK_LICENSE_TEXT, LANTERNWICK_LICENSING_URL, LANTERNWICK_PRODUCT_URL, LANTERNWICK_CONTACT_ADDRESS */

// The version of the application this page is built with.
export const VERSION = '0.7.173';

const setting = (read) => {
  try {
    const value = read();
    return typeof value === 'string' ? value : '';
  } catch {
    return '';
  }
};

export const ANALYTICS_HOST = setting(() => LANTERNWICK_ANALYTICS_HOST);
export const LICENSE_TEXT = setting(() => LANTERNWICK_LICENSE_TEXT);
export const LICENSING_URL = setting(() => LANTERNWICK_LICENSING_URL);
export const PRODUCT_URL = setting(() => LANTERNWICK_PRODUCT_URL);
export const CONTACT_ADDRESS = setting(() => LANTERNWICK_CONTACT_ADDRESS);

// Deployment values of the screens: addresses and names that a release build fixes.
const apiUrl = import.meta.env.ZENTRI_API_URL ?? 'https://app.zentri.io/api/zentri';

function origin(url: string): string {
  try {
    return new URL(url).origin;
  } catch {
    return 'https://app.zentri.io';
  }
}

// The web application, opened from the account menu.
export const webAppUrl = origin(apiUrl);
// The program's download page for Linux, beside its latest-version file on the same host, offered
// by the update dialog, and what the dialog calls it.
export const downloadPageUrl = `${webAppUrl}/orvel-desktop-recorder/download/linux`;
export const downloadPageName = 'the download page';
export const supportTicketUrl = 'https://support.orvel.io/zentri-raise-a-ticket';
export const companyName = 'Orvel Ltd';
export const licensingEmail = 'licensing@orvel.io';

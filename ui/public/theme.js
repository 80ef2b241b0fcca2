// The theme of the last run, applied while the head is read. The main bundle is a module script,
// which runs only after the document has been parsed and possibly painted; set there, the saved
// dark theme would follow a first frame in the light one. (The page's policy allows no inline
// script, hence this file.)
try {
  var saved = localStorage.getItem("jyr.theme");
  if (saved === "light" || saved === "dark") document.documentElement.dataset.theme = saved;
} catch (e) {
  // No storage: the page starts in the system's theme.
}

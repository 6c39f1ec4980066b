/* Stand-in for the firmware's /popup.js: the loading overlay. */
function showLoading() { var l = document.getElementById('Loading'); if (l) l.style.display = 'block'; }
function hideLoading() { var l = document.getElementById('Loading'); if (l) l.style.display = 'none'; }

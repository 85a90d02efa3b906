// The start page: asks the program for the engine's address and admin token, then hands over to the web
// app through its pairing link. The token travels in the fragment, which no server ever sees.
'use strict';

const statusLine = document.getElementById('status');
const retry = document.getElementById('retry');

async function start() {
  retry.hidden = true;
  statusLine.className = '';
  statusLine.textContent = 'Starting the engine…';
  try {
    const c = await window.tarnwellShell.invoke('connection');
    window.location.replace(c.url + '/#/pair?token=' + c.token);
  } catch (e) {
    statusLine.className = 'error';
    statusLine.textContent = e && e.message ? e.message : String(e);
    retry.hidden = false;
    // Ready for the keyboard: Space or Enter tries again.
    retry.focus();
  }
}

retry.addEventListener('click', start);
start();

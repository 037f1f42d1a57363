// A test page for the dialog framework: opens dialogs on request from the test.
import { openDialog, runDialogAction, makeInput, makeSubmit, labelledField, folderListField } from '../../../web/src/dialog.js';
import { makeButton } from '../../../web/src/dom.js';
import { commandBridge } from '../../../web/src/bridge.js';
import { state, hooks } from '../../../web/src/state.js';

state.loading = false;
state.snapshot = { accounts: [] };
hooks.drawFrame = () => makeButton('Open', () => {}, 'button', 'opener');
document.getElementById('app').append(hooks.drawFrame());

window.openLabelDialog = (locked) => {
  const handle = openDialog('Rename', 'Give a new label.', 'opener');
  const input = makeInput('');
  input.dataset.focus = 'label-field';
  const fixed = makeInput('fixed');
  if (locked) { fixed.dataset.locked = 'true'; fixed.disabled = true; }
  const submit = makeSubmit('Save');
  handle.body.append(labelledField('Label', input), labelledField('Fixed', fixed));
  handle.actions.append(submit);
  handle.form.addEventListener('submit', (event) => {
    event.preventDefault();
    runDialogAction(handle, () => commandBridge.update('a1', input.value, true), 'Saved.');
  });
};

window.openFolderDialog = (initial, roots) => {
  const handle = openDialog('Folders', 'Choose folders.', 'opener');
  const field = folderListField(handle, initial, 'folders', roots);
  handle.body.append(field.node);
  window.folderValue = () => field.value();
};

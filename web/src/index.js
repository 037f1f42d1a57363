// The page's entry: the style sheet and the start of the frame.
import './styles.css';
import { startPage } from './frame.js';

startPage();

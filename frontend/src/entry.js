// The page's script: the styles, then the editor.
import './style.css';
import { start } from './main.js';

start();
